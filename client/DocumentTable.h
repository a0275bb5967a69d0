// Kuvo::Client::DocumentTable: the documents held in memory that a
// LocalFileServer publishes, by request path.
//
// Each document gets a path of its own, "/<token>/document.html" with a
// fresh RandomToken, so that one caller's document cannot be guessed from
// another's (they share the server's origin). A document is served until it
// is removed; a connection that is sending it keeps its copy until done.
//
// Thread safety: every method may be called from any thread.
#ifndef KUVO_CLIENT_DOCUMENTTABLE_H
#define KUVO_CLIENT_DOCUMENTTABLE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Kuvo {
namespace Client {

class DocumentTable {
 public:
  struct Document {
    std::string text;
    std::string contentType;
  };

  DocumentTable() = default;
  DocumentTable(const DocumentTable&) = delete;
  DocumentTable& operator=(const DocumentTable&) = delete;

  // Adds a document and answers its path. Throws std::system_error when the
  // system has no random bytes to give.
  std::string Add(std::string text, std::string contentType);

  // Ends the serving of the document at `path`; unknown paths are ignored.
  void Remove(const std::string& path);

  // The document at `path` (a percent-decoded request path), or null.
  std::shared_ptr<const Document> Find(const std::string& path) const;

 private:
  mutable std::mutex mutex_;  // guards documents_
  std::map<std::string, std::shared_ptr<const Document>> documents_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_DOCUMENTTABLE_H
