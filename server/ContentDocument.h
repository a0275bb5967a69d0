// Kuvo::Server::ContentDocument: a document the caller sent as `content`,
// served to the host for the one request that renders it.
//
// The text is published on the loopback LocalFileServer as
// "text/html; charset=utf-8" under a fresh random path, and removed when
// this object goes, however the request ends. With a base URL, a
// <base href> element is put in front of the document (after its doctype,
// so that the page keeps its mode), and the document's relative links
// resolve against that URL as if it had been loaded from there; the element
// comes before any of the document's own, so it also takes precedence over
// a <base> of the document.
//
// The caller never sees the loopback address: Shown answers the base URL,
// or "about:blank" without one, in its place.
//
// Thread safety: one object per request; objects of one server may be
// made and destroyed on any threads.
#ifndef KUVO_SERVER_CONTENTDOCUMENT_H
#define KUVO_SERVER_CONTENTDOCUMENT_H

#include <string>

#include "LocalFileServer.h"
#include "PublishedDocument.h"

namespace Kuvo {
namespace Server {

class ContentDocument {
 public:
  // `baseUrl` is empty or an absolute http(s) URL (RenderParams checks it).
  ContentDocument(Client::LocalFileServer& server, const std::string& content, const std::string& baseUrl);

  // The loopback URL the host loads.
  const std::string& Address() const { return published_.Url(); }

  // `url`, a URL the host reported, as the caller is shown it: the
  // document's own address (with or without a fragment) becomes the base
  // URL, or "about:blank"; any other URL (where a script navigated) stays.
  std::string Shown(const std::string& url) const;

  // `content` with a <base href="baseUrl"> after its byte order mark, and
  // after its doctype when it starts with one (spaces, comments and
  // processing instructions may come before it).
  static std::string WithBase(const std::string& content, const std::string& baseUrl);

 private:
  Client::PublishedDocument published_;
  std::string shown_;
};

}  // namespace Server
}  // namespace Kuvo

#endif  // KUVO_SERVER_CONTENTDOCUMENT_H
