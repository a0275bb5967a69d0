// Kuvo::Client::PageResult: one answer of a host, read out of its result
// record.
//
// Kinds of answer:
// - Page: `url` the page ended on, `lastModified` ("MM/dd/yyyy hh:mm:ss" or
//   empty), `content` the document text, `bitmap` the snapshot as a complete
//   BMP file (empty when the request asked for none).
// - Error (the navigation failed): `url`, `status` the HTTP status (the
//   mshtml host also gives negative platform error codes), or -1 when the
//   host gave none; no content, no bitmap. An error the host explains
//   (an option it refused, a snapshot area that is not there, a page the
//   request's rules block) has status -1 and its `reason`.
// - Timeout: the request's waits (wait_for_selector, wait_for,
//   network_idle) were not met in time; `url` the page, `reason` which
//   ("wait_for_selector not met within 5000 ms"); no content, no bitmap.
// - Dead: the host stopped before it served the request; `url` is the
//   request's, no other field is set.
// - Failed: the host could not write its answer (all fields empty).
//
// Oversized answers arrive as files: the record's snapshot and/or content
// field then holds "file:///" followed by the absolute path of a file whose
// name starts with "_BWIMPL_". FromRecord reads such files and deletes them,
// also when reading fails. A content field is taken for a file only where
// the host can have written one (a file-backed snapshot beside it, or the
// other three fields empty); any other text is the document itself.
#ifndef KUVO_CLIENT_PAGERESULT_H
#define KUVO_CLIENT_PAGERESULT_H

#include <cstddef>
#include <string>

#include "ServerResult.h"

namespace Kuvo {
namespace Client {

class PageResult {
 public:
  enum class Kind { Page, Error, Timeout, Dead, Failed };

  // Lengths of the record's four fields as they arrived (a file-backed
  // field counts with the length of its URL).
  struct FieldLengths {
    std::size_t url = 0;
    std::size_t lastModified = 0;
    std::size_t content = 0;
    std::size_t snapshot = 0;
  };

  // Snapshots that would unpack to more than this are refused.
  static constexpr std::size_t kMaxBitmapBytes = std::size_t(1) << 30;

  // Reads `record`, and any files it names (deleting them). Throws
  // ClientError for a snapshot that does not unpack, or a named file that
  // cannot be read.
  static PageResult FromRecord(const Browser::ServerResult& record);

  // Whether `text` is the URL of a file written for an oversized answer:
  // "file:///" followed by an absolute path whose file name begins with
  // "_BWIMPL_".
  static bool IsSpillUrl(const std::string& text);

  Kind kind = Kind::Failed;
  std::string url;
  std::string lastModified;  // Page only
  // Page only: the JSON object of the details the request asked for
  // (report_status, script_result: {"status":200,"scriptResult":...}), or
  // empty.
  std::string details;
  int status = -1;           // Error only: the HTTP status, -1 when not given
  std::string reason;        // Timeout, and Error when the host explains it
  std::string content;
  std::string bitmap;  // a BMP file, or empty
  // Page only, for a request with `pdf`: the PDF file, in place of the
  // bitmap (the snapshot field then holds PdfSettings::kAnswerMarker and the
  // file, which is never unpacked).
  std::string pdf;

  FieldLengths raw;
  bool contentFromFile = false;
  bool snapshotFromFile = false;
  std::size_t packedSnapshotLength = 0;  // bytes of the packed snapshot
};

const char* KindName(PageResult::Kind kind);

}  // namespace Client
}  // namespace Kuvo

#endif
