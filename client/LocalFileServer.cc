#include "LocalFileServer.h"


#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <QByteArray>

#include "DocumentTable.h"
#include "FileConnection.h"
#include "FolderTable.h"
#include "LoopbackListener.h"
#include "PercentEscapes.h"

namespace Kuvo {
namespace Client {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Milliseconds = std::chrono::milliseconds;

// A file name as one path segment whatever it holds: every byte but the
// unreserved ones (letters, digits, "-._~") escaped.
std::string EncodeSegment(const std::string& name) {
  // fromRawData wraps the bytes without copying, and the encoded copy is made within this
  // statement. For example, "a b#.html" becomes "a%20b%23.html".
  const QByteArray encoded =
      QByteArray::fromRawData(name.data(), static_cast<int>(name.size())).toPercentEncoding();
  return std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}

// The length of the URL scheme that `text` starts with ("file" in
// "file:///x"), 0 when it starts with none.
std::size_t SchemeLength(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

class LocalFileServer::Impl {
 public:
  // The work guard keeps run() from returning while no connection is open. The thread is started
  // last, once every member it uses exists.
  explicit Impl(Milliseconds timeout)
      : timeout_(timeout),
        work_(asio::make_work_guard(context_)),
        listener_(context_, [this](tcp::socket socket) { Serve(std::move(socket)); }),
        port_(listener_.Port()) {
    thread_ = std::thread([this] { Run(); });
  }

  ~Impl() {
    // The shutdown runs on the server thread because connections_ and the listener are used only
    // there. stop() then lets run() return, so that join() can finish.
    asio::post(context_, [this] {
      listener_.Close();
      for (const auto& entry : connections_) {
        if (const auto connection = entry.lock()) connection->Close();
      }
      connections_.clear();
      context_.stop();
    });
    thread_.join();
  }

  std::string Publish(const std::string& file) {
    std::error_code error;
    const fs::path path = file.empty() ? fs::path() : fs::absolute(file, error);
    // fs::status follows symbolic links, so a link to a regular file is accepted.
    if (file.empty() || error || !fs::is_regular_file(fs::status(path, error)) || error) {
      throw std::invalid_argument("not an existing regular file: " + file);
    }
    const std::string name = path.filename().string();
    // Only the folder is made canonical; the name keeps its given spelling. For example,
    // "/tmp/x/../a b.html" is served from "/tmp" as "a%20b.html".
    const fs::path root = fs::canonical(path.parent_path(), error);
    if (error) throw std::invalid_argument("cannot resolve the folder of " + file + ": " + error.message());
    const std::size_t number = folders_.Add(root, name);
    return "http://127.0.0.1:" + std::to_string(port_) + folders_.Prefix(number) + EncodeSegment(name);
  }

  PublishedDocument PublishText(std::string text, std::string contentType) {
    std::string path = documents_->Add(std::move(text), std::move(contentType));
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return PublishedDocument(documents_, std::move(path), std::move(url));
  }

  int Port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      try {
        // This returns normally only after the destructor's stop(), because the work guard keeps
        // the context from running out of work.
        context_.run();
        return;
      } catch (const std::exception&) {
        // A handler failed (out of memory, say); its connection is gone with
        // it and the others go on.
      }
    }
  }

  void Serve(tcp::socket socket) {
    // Runs on the server thread for each accepted socket. Expired entries are pruned here, so the
    // list grows only with connections still alive.
    auto connection = std::make_shared<FileConnection>(std::move(socket), folders_, *documents_, timeout_);
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const std::weak_ptr<FileConnection>& entry) { return entry.expired(); }),
                       connections_.end());
    connections_.push_back(connection);
    connection->Start();
  }

  // Declared first: connections keep a reference to them until the
  // context below has destroyed them. The documents are shared with their
  // handles, which may outlive the server.
  FolderTable folders_;
  const std::shared_ptr<DocumentTable> documents_ = std::make_shared<DocumentTable>();
  const Milliseconds timeout_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  LoopbackListener listener_;
  const int port_;
  std::vector<std::weak_ptr<FileConnection>> connections_;  // touched on the thread only
  std::thread thread_;
};

LocalFileServer::LocalFileServer() : LocalFileServer(kDefaultTimeout) {}

LocalFileServer::LocalFileServer(std::chrono::milliseconds timeout) : impl_(new Impl(timeout)) {}

LocalFileServer::~LocalFileServer() = default;

std::string LocalFileServer::Publish(const std::string& file) { return impl_->Publish(file); }

PublishedDocument LocalFileServer::PublishText(std::string text, std::string contentType) {
  return impl_->PublishText(std::move(text), std::move(contentType));
}

int LocalFileServer::Port() const { return impl_->Port(); }

std::string LocalFileServer::PathFromFileUrl(const std::string& url) {
  const std::size_t schemeLength = SchemeLength(url);
  if (schemeLength == 0) return url;  // a path (or nothing)
  // Any other scheme, such as http, gives the empty string, which means no local file.
  if (!boost::algorithm::iequals(url.substr(0, schemeLength), "file")) return std::string();

  std::string rest = url.substr(schemeLength + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.compare(0, 2, "//") == 0) {
    const std::size_t slash = rest.find('/', 2);
    // For example, "//localhost/x" finds the slash at 11 and the host "localhost", while "///x"
    // has an empty host and keeps "/x".
    const std::string host = rest.substr(2, slash == std::string::npos ? slash : slash - 2);
    const bool local = host.empty() || boost::algorithm::iequals(host, "localhost");
    if (slash == std::string::npos || !local) return std::string();
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return std::string();
  const std::optional<std::string> path = PercentEscapes::Decode(rest);
  // A decoded %00 would cut the path short wherever it reaches a C call, so it is refused like a
  // bad escape.
  if (!path || path->find('\0') != std::string::npos) return std::string();
  return *path;
}

}  // namespace Client
}  // namespace Kuvo
