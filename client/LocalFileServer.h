// Kuvo::Client::LocalFileServer: a loopback HTTP server through which a
// render host loads files from this machine's disk, or documents held in
// memory.
//
// The host treats documents that do not come over HTTP as errors, so the
// render tool publishes each local file it renders here and hands the host
// the file's http://127.0.0.1 URL instead. Every distinct folder of a
// published file gets a number n, and the folder's files are reachable as
// /<token>/<n>/<path below the folder>, so relative links between a page and
// its style sheets, scripts and images resolve as they would on disk. Nothing
// outside a published folder is served: a request whose real path (symbolic
// links resolved) leaves the folder is refused with 403. The published file
// itself is always served, also when it is a symbolic link to a file
// elsewhere, because the caller named it. The token is a random secret
// of the server object: the port is open to every local user, the files
// only to whoever was handed their URLs; any other path is answered 404.
// FolderTable keeps the folders and resolves request paths.
//
// render_server publishes the documents its callers send with PublishText:
// each under a path of its own with a fresh random token (DocumentTable),
// served with the given Content-Type until its PublishedDocument handle is
// destroyed.
//
// Protocol (FileConnection): HTTP/1.0 and 1.1, GET and HEAD (other methods
// 405), keep-alive with Content-Length, pipelined requests answered in
// order. Request headers are limited to kMaxHeaderBytes (431 beyond). A
// malformed request (say, a space before a header's colon, or lines ended by
// a bare line feed) is answered 400 as soon as it is seen, and the
// connection closed. A connection that takes longer than the time-out to
// send a request, or to take a part of an answer, is closed, so a stuck
// client holds nothing. Files are sent in chunks as they are read, with the
// Content-Type of FileContentType.
//
// One background thread accepts and serves every connection. The listening
// socket and every accepted one are close-on-exec, so host processes started
// while the server runs do not inherit them. The destructor closes every
// socket and joins the thread; it does not wait for answers in progress.
//
// Thread safety: Publish, PublishText and Port may be called from any
// thread.
#ifndef KUVO_CLIENT_LOCALFILESERVER_H
#define KUVO_CLIENT_LOCALFILESERVER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "PublishedDocument.h"

namespace Kuvo {
namespace Client {

class LocalFileServer {
 public:
  // How long a connection may take to send a request (or stay idle between
  // requests) and to take each part of an answer.
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};
  // The largest request head (request line and headers) that is read.
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

  // Binds 127.0.0.1 on a port the system picks and starts serving. Throws
  // boost::system::system_error when the socket cannot be set up.
  LocalFileServer();
  explicit LocalFileServer(std::chrono::milliseconds timeout);
  ~LocalFileServer();

  LocalFileServer(const LocalFileServer&) = delete;
  LocalFileServer& operator=(const LocalFileServer&) = delete;

  // Makes `file` (an existing regular file, or a symbolic link to one;
  // relative paths are taken from the current directory) reachable and
  // answers its URL, http://127.0.0.1:<port>/<token>/<n>/<name> with the
  // name percent-encoded. Files of one folder share n. Throws
  // std::invalid_argument when `file` is not an existing regular file.
  std::string Publish(const std::string& file);

  // Serves `text` with `contentType` at
  // http://127.0.0.1:<port>/<token>/document.html until the answered handle
  // is destroyed. Throws std::system_error when the system has no random
  // bytes to give.
  PublishedDocument PublishText(std::string text, std::string contentType);

  // The path named by `url`: "file:///abs/path", "file:/abs/path" and
  // "file://localhost/abs/path" give the percent-decoded path (without
  // query or fragment); text without a URL scheme is a path already and is
  // answered unchanged. Answers "" for other schemes, file URLs naming
  // another host, and malformed ones.
  static std::string PathFromFileUrl(const std::string& url);

  int Port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_LOCALFILESERVER_H
