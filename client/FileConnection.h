// Kuvo::Client::FileConnection: one accepted connection of a
// LocalFileServer, reading HTTP requests and answering them in turn with
// the documents of a DocumentTable and the files of a FolderTable.
//
// HTTP/1.0 and 1.1, GET and HEAD (other methods 405), keep-alive with
// Content-Length, pipelined requests answered in order. A request head is
// limited to LocalFileServer::kMaxHeaderBytes (431 beyond). A request body
// is never read: the connection closes after the answer instead. A
// malformed request (a space before a header's colon, lines ended by a bare
// line feed, a bad %-escape in the path) is answered 400 as soon as it is
// seen; one that cannot be framed ends the connection. A connection that
// takes longer than the time-out to send a request head, or to take a part
// of an answer, is closed. Files are sent in chunks as they are read.
//
// Thread safety: none. Every call, and every handler it starts, runs on the
// thread of the socket's io_context. The object keeps itself alive through
// shared_from_this while it has operations pending; the FolderTable and
// the DocumentTable must outlive it.
#ifndef KUVO_CLIENT_FILECONNECTION_H
#define KUVO_CLIENT_FILECONNECTION_H

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "DocumentTable.h"
#include "FolderTable.h"

namespace Kuvo {
namespace Client {

class FileConnection : public std::enable_shared_from_this<FileConnection> {
 public:
  FileConnection(boost::asio::ip::tcp::socket socket, const FolderTable& folders, const DocumentTable& documents,
                 std::chrono::milliseconds timeout);

  // Starts reading the first request.
  void Start();

  // Ends the connection at once; pending operations finish as aborted.
  void Close();

 private:
  template <class Body>
  struct Outgoing;

  void ReadRequest();
  void ParseInput();
  bool SkipBlankLines();
  void ReadMore();
  void Refuse(const boost::system::error_code& error);
  void Answer();
  void SendError(int status, bool headOnly);
  void SendFile(const std::filesystem::path& path, bool headOnly);
  void SendDocument(const DocumentTable::Document& document, bool headOnly);
  template <class Body>
  void Send(boost::beast::http::response<Body>&& response, bool headOnly);
  template <class Body>
  void WritePart(std::shared_ptr<Outgoing<Body>> outgoing, bool headOnly);
  void AfterAnswer();
  void Drain();

  boost::beast::tcp_stream stream_;
  const FolderTable& folders_;
  const DocumentTable& documents_;
  const std::chrono::milliseconds timeout_;
  boost::beast::flat_buffer input_;  // received bytes not yet parsed
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  std::array<char, 4096> discard_;
  bool keepAlive_ = false;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_FILECONNECTION_H
