// Kuvo::Client::OutputWriter: writes the files of each rendered page into
// the output folder of render_client, and one JSON summary line per page to
// <folder>/results.jsonl.
//
// For an answer of kind Page, with <stem> = Stem(requested URL):
//   <stem>.png           the snapshot, converted from the bitmap (when the
//                        answer has one); .jpg or .bmp for those formats,
//                        or exactly Settings::outputFile when it is set
//   <stem>.bmp           the bitmap as received (Settings::keepBitmap)
//   <stem>.html          the document text, or <stem>.xml for an XML
//                        document (see IsXmlDocument)
//   <stem>.regions.json  the elements carrying a region attribute
//                        (Settings::regions), as a JSON array of
//                        {"tag": "div", "id": "main" or null,
//                         "region": [top, right, bottom, left]}
// Other answers, and pages without one (null result), only get their line.
//
// The line (keys in the order QJsonDocument writes them, alphabetical):
//   {"bytes": {"bmp": n|null, "document": n|null, "image": n|null, "png": n|null,
//              "regions": n|null},
//    "error": null | "why the page failed or a file is missing",
//    "files": {"bmp": "<stem>.bmp"|null, "document": "<stem>.html"|null,
//              "image": "<stem>.png"|...|null, "png": "<stem>.png"|null,
//              "regions": "<stem>.regions.json"|null},
//    "finalUrl": "..."|null, "kind": "page", "lastModified": "..."|null,
//    "milliseconds": n, "status": n|null, "url": "<as requested>"}
// File names are relative to the folder. Texts that are not valid UTF-8
// appear with U+FFFD in place of the bad bytes.
//
// Safety: every file is created under a fresh temporary name inside the
// folder (exclusive create, symbolic links not followed), filled, synced and
// then renamed over its final name, so no half-written file is ever visible
// under a final name and a symbolic link planted in the folder is replaced,
// never written through. File names hold only [a-z0-9.-]. The folder is
// opened once; all later work is relative to that open directory.
//
// No file written earlier by the same writer is replaced: the same URL
// asked twice gets "<stem>-2", "<stem>-3", ... for its later answers, each
// line naming its own files. Files of an earlier run in the folder are
// replaced.
#ifndef KUVO_CLIENT_TOOL_OUTPUTWRITER_H
#define KUVO_CLIENT_TOOL_OUTPUTWRITER_H

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PageResult.h"

class QByteArray;

namespace Kuvo {
namespace Client {

// One line of results.jsonl. The tool's own fields come first; the rest is
// filled from the answer and the files written.
struct PageRecord {
  std::string requestedUrl;  // as the user gave it
  std::string kind;          // "page", "error", "dead", "failed", "timeout"
  long long milliseconds = 0;

  std::optional<std::string> finalUrl;      // the answer's URL, when it has one
  std::optional<int> status;                // Error: the HTTP status, when given
  std::optional<std::string> lastModified;  // Page: when given

  // File names relative to the folder, and their sizes; empty when not
  // written.
  struct File {
    std::optional<std::string> name;
    std::optional<long long> bytes;
  };
  File image, png, bmp, document, regions;  // png: the image when it is a PNG

  std::optional<std::string> error;  // why an expected file is missing

  // The record as one line of compact JSON, without the line break.
  std::string ToJson() const;
};

// One element carrying a region attribute.
struct Region {
  std::string tag;
  std::optional<std::string> id;
  long long top = 0, right = 0, bottom = 0, left = 0;
};

class OutputWriter {
 public:
  struct Settings {
    std::string folder;
    bool keepBitmap = false;
    bool regions = false;
    std::string imageFormat = "png";  // png, jpeg or bmp
    int quality = -1;                 // JPEG quality; -1: Qt's default
    std::string outputFile;           // the image goes exactly here instead
    std::string resultsFile;          // "": <folder>/results.jsonl; "-": standard output
  };

  // Creates the folder (and parents) if needed, checks that files can be
  // created in it and opens results.jsonl for appending (nothing is
  // truncated). Throws std::runtime_error with a clear message otherwise,
  // also when results.jsonl is a symbolic link or not a regular file.
  explicit OutputWriter(const Settings& settings);
  ~OutputWriter();

  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Writes the files of one answer and appends its line; returns the line
  // (without the line break). `result` may be null for a page that got no
  // answer (timeout, failed): only the line is written. Safe to call from
  // several threads at once; lines never interleave.
  //
  // A file that cannot be written (disk full, undecodable bitmap, ...) is
  // left out of the line (name and size null), the reason goes to "error",
  // the line is still appended, and then std::runtime_error is thrown with
  // that reason. std::runtime_error is also thrown when the line itself
  // cannot be appended.
  // `reason` (may be empty) says why a page that is not one failed; the
  // line goes into `*written` too when it is given. A page whose files
  // could not all be written is written with kind "failed" and
  // "write failed: ..." as its error.
  std::string Write(const std::string& requestedUrl, const PageResult* result, const std::string& kind,
                    long long milliseconds, const std::string& reason = std::string(),
                    PageRecord* written = nullptr);

  // The file stem for a URL: a lower-case ASCII slug of its host (with
  // port) and path — letters, digits and single '-', at most kMaxSlug
  // characters, "page" when nothing is left — then '-' and 16 hex digits
  // of the 64-bit FNV-1a hash of the whole URL. User names and passwords, queries and
  // fragments never appear in the slug (the hash covers them).
  static std::string Stem(const std::string& url);
  static constexpr std::size_t kMaxSlug = 60;

  // Whether `content` of an answer is to be saved as XML rather than HTML:
  // only without a bitmap (the host takes no snapshot of XML documents), and
  // only when, after white space, a byte-order mark and comments, it starts
  // with "<?xml" or with a root element other than html, head or body (a
  // body serialization starts with <body>) and no HTML doctype.
  static bool IsXmlDocument(const std::string& content, bool hasBitmap);

  // The elements of `markup` that carry a region="top,right,bottom,left"
  // attribute of four integers, in document order. Comments, CDATA sections
  // and (for HTML) the text of script, style and similar raw-text elements
  // are skipped; entities in ids are decoded. Elements whose region is not
  // four integers are left out.
  static std::vector<Region> FindRegions(const std::string& markup, bool xml);

  // The 24-bit BMP `bitmap` as PNG, a row at a time (zlib level 3, two
  // cheap filters): several times faster than Qt's writer on page images.
  // False for a bitmap it does not take (the caller may fall back to Qt).
  static bool EncodePngRows(const std::string& bitmap, QByteArray* encoded);

 private:
  // Writes `data` to `name` in the folder through a temporary file; returns
  // an empty string on success, else the reason.
  std::string WriteFile(const std::string& name, const char* data, std::size_t size);
  std::string WriteOutputFile(const char* data, std::size_t size);
  static std::string WriteFileIn(int folderFd, const std::string& folder, const std::string& name,
                                 const char* data, std::size_t size);
  std::string Extension() const;
  std::string EncodeImage(const std::string& bitmap, QByteArray* encoded, const std::string& name) const;
  void OpenResults();
  void AppendLine(const std::string& line);
  // Stem(url), or a numbered variant of it when this writer used it before.
  std::string ClaimStem(const std::string& url);

  Settings settings_;
  int folderFd_ = -1;
  int resultsFd_ = -1;
  std::string resultsName_;  // for messages
  std::mutex resultsMutex_;
  std::mutex stemsMutex_;
  std::set<std::string> claimedStems_;
};

}  // namespace Client
}  // namespace Kuvo

#endif
