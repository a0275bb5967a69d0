// Kuvo::Client::OutputWriter: writes the files of each rendered page into
// the output folder of render_client, and one JSON summary line per page
// (PageRecord) to <folder>/results.jsonl (ResultsLog).
//
// For an answer of kind Page, with <stem> = OutputNames::Stem(requested URL):
//   <stem>.png           the snapshot, converted from the bitmap (when the
//                        answer has one; ImageEncoder); .jpg or .bmp for
//                        those formats, or exactly Settings::outputFile
//                        when it is set
//   <stem>.pdf           the printed page, for a PDF answer (in place of the
//                        snapshot; or exactly Settings::outputFile)
//   <stem>.bmp           the bitmap as received (Settings::keepBitmap)
//   <stem>.html          the document text, or <stem>.xml for an XML
//                        document (DocumentFormat::IsXml)
//   <stem>.regions.json  the elements carrying a region attribute
//                        (Settings::regions; RegionReader), as a JSON array of
//                        {"tag": "div", "id": "main" or null,
//                         "region": [top, right, bottom, left]}
// Other answers, and pages without one (null result), only get their line.
// File names are relative to the folder and hold only [a-z0-9.-].
//
// Every file is written through AtomicFile: no half-written file is ever
// visible under a final name, and a symbolic link planted in the folder is
// replaced, never written through. The folder is opened once; all later
// work is relative to that open directory.
//
// No file written earlier by the same writer is replaced: the same URL
// asked twice gets "<stem>-2", "<stem>-3", ... for its later answers, each
// line naming its own files. Files of an earlier run in the folder are
// replaced.
#ifndef KUVO_CLIENT_TOOL_OUTPUTWRITER_H
#define KUVO_CLIENT_TOOL_OUTPUTWRITER_H

#include <memory>
#include <string>

#include "ImageEncoder.h"
#include "OutputNames.h"
#include "PageRecord.h"
#include "PageResult.h"

namespace Kuvo {
namespace Client {

class ResultsLog;

class OutputWriter {
 public:
  struct Settings {
    std::string folder;
    bool keepBitmap = false;
    bool regions = false;
    std::string imageFormat = "png";  // png, jpeg, bmp; pdf: the pages are printed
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

 private:
  // Writes the page's files into `record`; returns the reasons of those
  // that could not be written, "; "-separated, or an empty string.
  std::string WritePageFiles(const std::string& requestedUrl, const PageResult& page, PageRecord& record);

  Settings settings_;
  int folderFd_ = -1;
  OutputNames names_;
  ImageEncoder encoder_;
  std::unique_ptr<ResultsLog> results_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_TOOL_OUTPUTWRITER_H
