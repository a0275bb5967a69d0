// Kuvo::Client::PublishedDocument: a document that a LocalFileServer serves
// from memory for as long as this handle lives (LocalFileServer::PublishText).
//
// Destroying the handle (or assigning another to it) removes the document,
// so that documents do not pile up however a request ends. The handle may
// outlive its server: removal then has nothing left to do. A
// default-constructed or moved-from handle publishes nothing.
//
// Thread safety: one handle is used by one thread at a time; handles of
// one server may be made and destroyed on any threads.
#ifndef KUVO_CLIENT_PUBLISHEDDOCUMENT_H
#define KUVO_CLIENT_PUBLISHEDDOCUMENT_H

#include <memory>
#include <string>

#include "DocumentTable.h"

namespace Kuvo {
namespace Client {

class PublishedDocument {
 public:
  PublishedDocument() = default;
  PublishedDocument(std::weak_ptr<DocumentTable> table, std::string path, std::string url);
  ~PublishedDocument();

  PublishedDocument(PublishedDocument&& other) noexcept;
  PublishedDocument& operator=(PublishedDocument&& other) noexcept;
  PublishedDocument(const PublishedDocument&) = delete;
  PublishedDocument& operator=(const PublishedDocument&) = delete;

  // http://127.0.0.1:<port>/<token>/document.html; empty when nothing is
  // published.
  const std::string& Url() const { return url_; }

 private:
  void Remove();

  std::weak_ptr<DocumentTable> table_;
  std::string path_;
  std::string url_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_PUBLISHEDDOCUMENT_H
