// Kuvo::Client::PageRecord: one line of results.jsonl, the summary of one
// page of a render_client run.
//
// ToJson writes compact JSON with the keys in the order QJsonDocument
// writes them (alphabetical):
//   {"bytes": {"bmp": n|null, "document": n|null, "image": n|null, "png": n|null,
//              "regions": n|null},
//    "error": null | "why the page failed or a file is missing",
//    "files": {"bmp": "<stem>.bmp"|null, "document": "<stem>.html"|null,
//              "image": "<stem>.png"|...|null, "png": "<stem>.png"|null,
//              "regions": "<stem>.regions.json"|null},
//    "finalUrl": "..."|null, "kind": "page", "lastModified": "..."|null,
//    "milliseconds": n, "status": n|null, "url": "<as requested>"}
// A printed page's PDF is its "image" ("<stem>.pdf").
// Texts that are not valid UTF-8 appear with U+FFFD in place of the bad
// bytes.
#ifndef KUVO_CLIENT_TOOL_PAGERECORD_H
#define KUVO_CLIENT_TOOL_PAGERECORD_H

#include <optional>
#include <string>

namespace Kuvo {
namespace Client {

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

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_TOOL_PAGERECORD_H
