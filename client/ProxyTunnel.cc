/*
 * Carries one SOCKS5 client connection through the handshake, the policy check and the connect,
 * then relays bytes both ways. Each step is an asynchronous read or write whose handler captures
 * shared_from_this, so the tunnel lives while any operation is pending; the chain runs greeting,
 * request, target, FindAddresses, Judge, then ConnectDirect or ConnectUpstream (HttpConnect, or
 * SocksConnect and ReadSocksReply), Answer, Relay and two Pumps. head_ is a scratch buffer each
 * handshake step reuses in turn, which works because these steps never overlap. A failing step
 * either answers a SOCKS reply code or closes, and the timer closes a handshake that takes longer
 * than timeout_.
 */
#include "ProxyTunnel.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace Kuvo {
namespace Client {

namespace asio = boost::asio;

namespace {

constexpr unsigned char kVersion = 5;
constexpr unsigned char kNoAuthentication = 0;
constexpr unsigned char kNoAcceptableMethod = 0xff;
constexpr unsigned char kConnect = 1;
constexpr unsigned char kIPv4 = 1;
constexpr unsigned char kName = 3;
constexpr unsigned char kIPv6 = 4;
// Upper bound on the upstream's HTTP answer head; read_until fails once the head grows past it.
constexpr std::size_t kMaxUpstreamHead = 16 * 1024;

// "host:port", with IPv6 addresses in brackets.
std::string Authority(const std::string& host, unsigned short port) {
  // A colon marks an IPv6 literal, since names and IPv4 addresses have none: ("::1", 443) gives
  // "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The SOCKS5 address field (type, address, port) of `endpoint`.
std::vector<unsigned char> AddressField(const asio::ip::tcp::endpoint& endpoint) {
  std::vector<unsigned char> field;
  const auto address = endpoint.address();
  if (address.is_v4()) {
    field.push_back(kIPv4);
    const auto bytes = address.to_v4().to_bytes();
    field.insert(field.end(), bytes.begin(), bytes.end());
  } else {
    field.push_back(kIPv6);
    const auto bytes = address.to_v6().to_bytes();
    field.insert(field.end(), bytes.begin(), bytes.end());
  }
  field.push_back(static_cast<unsigned char>(endpoint.port() >> 8));
  field.push_back(static_cast<unsigned char>(endpoint.port() & 0xff));
  return field;
}

}  // namespace

// server_ and timer_ share the client socket's executor, so every handler except the lookup itself
// runs on the proxy thread, one at a time.
ProxyTunnel::ProxyTunnel(tcp::socket client, boost::asio::thread_pool& lookups, const PolicyProxy::Settings& settings,
                         Refused refused, std::chrono::milliseconds timeout)
    : client_(std::move(client)),
      server_(client_.get_executor()),
      lookups_(lookups),
      timer_(client_.get_executor()),
      settings_(settings),
      refused_(std::move(refused)),
      timeout_(timeout),
      upstreamHead_(kMaxUpstreamHead) {}

void ProxyTunnel::Start() {
  timer_.expires_after(timeout_);
  // Cancellation reports an error, so the handler does nothing; a firing after Relay has begun
  // leaves the connection open.
  timer_.async_wait([self = shared_from_this()](const ErrorCode& error) {
    if (!error && !self->relaying_) self->Close();
  });
  ReadGreeting();
}

// Closing the sockets aborts their pending operations, whose handlers then see an error and
// return; errors are ignored, so a second Close does no harm.
void ProxyTunnel::Close() {
  ErrorCode ignored;
  client_.close(ignored);
  server_.close(ignored);
  timer_.cancel();
}

void ProxyTunnel::ReadGreeting() {
  asio::async_read(client_, asio::buffer(head_, 2), [self = shared_from_this()](const ErrorCode& error, std::size_t) {
    // Greeting head: version and method count; a count of zero is closed at once.
    if (error || self->head_[0] != kVersion || self->head_[1] == 0) return self->Close();
    const std::size_t methods = self->head_[1];
    asio::async_read(
        self->client_, asio::buffer(self->head_, methods), [self, methods](const ErrorCode& error, std::size_t) {
          if (error) return self->Close();
          // Only "no authentication" is offered; without it the client is told none is acceptable
          // and the tunnel closes after that answer is written.
          const bool plain = std::find(self->head_.begin(), self->head_.begin() + methods, kNoAuthentication) !=
                             self->head_.begin() + methods;
          self->head_[0] = kVersion;
          self->head_[1] = plain ? kNoAuthentication : kNoAcceptableMethod;
          asio::async_write(self->client_, asio::buffer(self->head_, 2),
                            [self, plain](const ErrorCode& error, std::size_t) {
                              if (error || !plain) return self->Close();
                              self->ReadRequest();
                            });
        });
  });
}

void ProxyTunnel::ReadRequest() {
  // Request head: version, command, a reserved byte that is not checked, and the address type.
  asio::async_read(client_, asio::buffer(head_, 4), [self = shared_from_this()](const ErrorCode& error, std::size_t) {
    if (error || self->head_[0] != kVersion) return self->Close();
    // A command other than CONNECT is answered with a failure, after which Answer closes.
    if (self->head_[1] != kConnect) return self->Answer(kCommandNotSupported);
    self->ReadTarget(self->head_[3]);
  });
}

void ProxyTunnel::ReadTarget(unsigned char addressType) {
  auto self = shared_from_this();
  // The port follows the address in head_, so head_ must hold at least 255 + 2 bytes for the
  // longest name.
  auto finish = [self](std::size_t addressLength, std::size_t offset) {
    const unsigned char* port = self->head_.data() + offset + addressLength;
    // Big-endian: bytes 0x01 0xBB give 443.
    self->port_ = static_cast<unsigned short>((port[0] << 8) | port[1]);
    self->FindAddresses();
  };
  if (addressType == kIPv4 || addressType == kIPv6) {
    const std::size_t length = addressType == kIPv4 ? 4 : 16;
    asio::async_read(
        client_, asio::buffer(head_, length + 2),
        [self, addressType, length, finish](const ErrorCode& error, std::size_t) {
          if (error) return self->Close();
          if (addressType == kIPv4) {
            self->host_ =
                asio::ip::address_v4({self->head_[0], self->head_[1], self->head_[2], self->head_[3]}).to_string();
          } else {
            asio::ip::address_v6::bytes_type bytes;
            std::copy_n(self->head_.begin(), 16, bytes.begin());
            self->host_ = asio::ip::address_v6(bytes).to_string();
          }
          finish(length, 0);
        });
    return;
  }
  if (addressType != kName) return Answer(kAddressTypeNotSupported);
  asio::async_read(client_, asio::buffer(head_, 1), [self, finish](const ErrorCode& error, std::size_t) {
    // A zero-length name is closed without an answer.
    if (error || self->head_[0] == 0) return self->Close();
    const std::size_t length = self->head_[0];
    asio::async_read(self->client_, asio::buffer(self->head_, length + 2),
                     [self, length, finish](const ErrorCode& error, std::size_t) {
                       if (error) return self->Close();
                       // The name is taken byte for byte; the policy judges whatever it holds.
                       self->host_.assign(reinterpret_cast<const char*>(self->head_.data()), length);
                       finish(length, 0);
                     });
  });
}

// The target's candidate addresses: those known without a resolver
// (Settings::KnownAddresses), or the system resolver's answer.
void ProxyTunnel::FindAddresses() {
  const NetworkPolicy& policy = settings_.policy;
  // Refused by the name rules before any lookup; refused_ is not called here, so this is neither
  // counted nor remembered.
  if (policy.JudgeName(host_) < 0) return Answer(kNotAllowed);
  const std::vector<asio::ip::address> known = settings_.KnownAddresses(host_);
  if (!known.empty()) {
    std::vector<tcp::endpoint> candidates;
    for (const auto& address : known) candidates.emplace_back(address, port_);
    // Literal addresses, `resolve` entries and localhost go straight to the policy without a
    // lookup.
    return Judge(std::move(candidates));
  }
  const std::string name = NetworkPolicy::CanonicalName(host_);
  if (settings_.upstream.kind != UpstreamProxy::Kind::None && !policy.Restricts()) {
    // An empty `allowed` makes SocksConnect send the name, so the upstream resolves it.
    return ConnectUpstream(Authority(host_, port_), {});  // the upstream resolves
  }
  Lookup(name, port_, [self = shared_from_this()](const ErrorCode& error, std::vector<tcp::endpoint> candidates) {
    // A failed lookup is answered as an unreachable host, not as a refusal.
    if (error) return self->Answer(kHostUnreachable);
    self->Judge(std::move(candidates));
  });
}

// The system's resolver blocks, so names are looked up on the lookup pool,
// where one slow name does not hold up the others; `then` runs on the
// tunnel's own thread, unless the tunnel was closed meanwhile.
void ProxyTunnel::Lookup(const std::string& name, unsigned short port, Found then) {
  auto self = shared_from_this();
  // The blocking resolve runs on a pool thread; the captured self keeps the tunnel alive until it
  // returns, and the port is passed as a numeric service.
  asio::post(lookups_, [self, name, port, then = std::move(then)]() mutable {
    ErrorCode error;
    tcp::resolver resolver(self->lookups_);
    const auto results = resolver.resolve(name, std::to_string(port), tcp::resolver::numeric_service, error);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    asio::post(self->client_.get_executor(), [self, error, endpoints = std::move(endpoints), then = std::move(then)]() {
      // If the client socket was closed meanwhile (by Close, or by the timer), `then` is skipped
      // and the chain ends here.
      if (self->client_.is_open()) then(error, endpoints);
    });
  });
}

void ProxyTunnel::Judge(std::vector<tcp::endpoint> candidates) {
  std::vector<tcp::endpoint> allowed;
  for (const auto& endpoint : candidates) {
    // Each candidate is judged with the name the client sent and the address actually to be
    // connected to.
    if (settings_.policy.Allows(host_, endpoint.address(), endpoint.port())) allowed.push_back(endpoint);
  }
  if (allowed.empty()) {
    // Counted and remembered only when every candidate is refused.
    refused_(host_, port_);
    return Answer(kNotAllowed);
  }
  if (settings_.upstream.kind != UpstreamProxy::Kind::None) {
    // Only the first allowed address is handed to the upstream.
    return ConnectUpstream(Authority(allowed.front().address().to_string(), port_), allowed);
  }
  ConnectDirect(std::move(allowed));
}

void ProxyTunnel::ConnectDirect(std::vector<tcp::endpoint> allowed) {
  auto self = shared_from_this();
  auto endpoints = std::make_shared<std::vector<tcp::endpoint>>(std::move(allowed));
  // async_connect tries the allowed endpoints in order until one connects; if all fail, the client
  // gets a refused connection.
  asio::async_connect(server_, *endpoints, [self, endpoints](const ErrorCode& error, const tcp::endpoint&) {
    if (error) return self->Answer(kConnectionRefused);
    self->Answer(kSucceeded);
  });
}

void ProxyTunnel::ConnectUpstream(const std::string& target, const std::vector<tcp::endpoint>& allowed) {
  const UpstreamProxy& upstream = settings_.upstream;
  // The upstream's own host is looked up anew for each tunnel; any failure on the way is answered
  // as a general failure.
  Lookup(upstream.host, upstream.port,
         [self = shared_from_this(), target, allowed](const ErrorCode& error, std::vector<tcp::endpoint> found) {
           if (error) return self->Answer(kGeneralFailure);
           auto endpoints = std::make_shared<std::vector<tcp::endpoint>>(std::move(found));
           asio::async_connect(self->server_, *endpoints,
                               [self, endpoints, target, allowed](const ErrorCode& error, const tcp::endpoint&) {
                                 if (error) return self->Answer(kGeneralFailure);
                                 if (self->settings_.upstream.kind == UpstreamProxy::Kind::Http) {
                                   return self->HttpConnect(target);
                                 }
                                 self->SocksConnect(allowed);
                               });
         });
}

void ProxyTunnel::HttpConnect(const std::string& target) {
  // Held by the handler because async_write needs its buffer valid until it completes.
  auto request = std::make_shared<std::string>(settings_.upstream.ConnectRequest(target));
  asio::async_write(server_, asio::buffer(*request),
                    [self = shared_from_this(), request](const ErrorCode& error, std::size_t) {
                      if (error) return self->Answer(kGeneralFailure);
                      asio::async_read_until(self->server_, self->upstreamHead_, "\r\n\r\n",
                                             [self](const ErrorCode& error, std::size_t) {
                                               if (error) return self->Answer(kGeneralFailure);
                                               std::istream head(&self->upstreamHead_);
                                               std::string version;
                                               int status = 0;
                                               head >> version >> status;
                                               // Example: "HTTP/1.1 200 Connection established"
                                               // passes; "HTTP/1.1 403" answers not allowed;
                                               // "HTTP/1.1 407" or a garbled line gives a general
                                               // failure.
                                               if (version.rfind("HTTP/1.", 0) != 0 || status < 200 || status > 299) {
                                                 return self->Answer(status == 403 ? kNotAllowed : kGeneralFailure);
                                               }
                                               // Drop the rest of the head; bytes after it belong to the tunnel.
                                               std::string line;
                                               // Reading through the istream consumes upstreamHead_
                                               // up to the blank "\r" line; whatever follows stays
                                               // there for Relay to send first.
                                               while (std::getline(head, line) && line != "\r") {
                                               }
                                               self->Answer(kSucceeded);
                                             });
                    });
}

// A SOCKS5 upstream is asked for the checked address, or for the name when
// nothing was resolved here.
void ProxyTunnel::SocksConnect(const std::vector<tcp::endpoint>& allowed) {
  // Greeting (version, one method, no authentication) followed by the request head (version,
  // CONNECT, reserved).
  auto request = std::make_shared<std::vector<unsigned char>>(
      std::vector<unsigned char>{kVersion, 1, kNoAuthentication, kVersion, kConnect, 0});
  if (!allowed.empty()) {
    const auto field = AddressField(allowed.front());
    request->insert(request->end(), field.begin(), field.end());
  } else {
    request->push_back(kName);
    // host_ came from a one-byte length, so its size fits this byte.
    request->push_back(static_cast<unsigned char>(host_.size()));
    request->insert(request->end(), host_.begin(), host_.end());
    request->push_back(static_cast<unsigned char>(port_ >> 8));
    request->push_back(static_cast<unsigned char>(port_ & 0xff));
  }
  // The greeting and the request go together: the upstream reads them in
  // turn, and its two answers are read in turn below.
  asio::async_write(
      server_, asio::buffer(*request), [self = shared_from_this(), request](const ErrorCode& error, std::size_t) {
        if (error) return self->Answer(kGeneralFailure);
        asio::async_read(self->server_, asio::buffer(self->head_, 2), [self](const ErrorCode& error, std::size_t) {
          // The upstream must accept no authentication; anything else is a general failure.
          if (error || self->head_[0] != kVersion || self->head_[1] != kNoAuthentication) {
            return self->Answer(kGeneralFailure);
          }
          self->ReadSocksReply();
        });
      });
}

void ProxyTunnel::ReadSocksReply() {
  // Five bytes: version, reply, reserved, address type and the first byte of the bound address
  // (for a name, its length).
  asio::async_read(server_, asio::buffer(head_, 5), [self = shared_from_this()](const ErrorCode& error, std::size_t) {
    if (error || self->head_[0] != kVersion) return self->Answer(kGeneralFailure);
    const unsigned char reply = self->head_[1];
    if (reply != kSucceeded)
      return self->Answer(static_cast<Reply>(std::min<unsigned char>(reply, kAddressTypeNotSupported)));
    // The bound address: its remaining bytes (the first is already read).
    const unsigned char type = self->head_[3];
    // Example: IPv4 needs 3 more address bytes and 2 port bytes, 5 in all; a name of length L
    // needs L + 2.
    const std::size_t rest = type == kIPv4 ? 3 + 2 : type == kIPv6 ? 15 + 2 : std::size_t(self->head_[4]) + 2;
    asio::async_read(self->server_, asio::buffer(self->head_, rest), [self](const ErrorCode& error, std::size_t) {
      if (error) return self->Answer(kGeneralFailure);
      self->Answer(kSucceeded);
    });
  });
}

void ProxyTunnel::Answer(Reply reply) {
  auto message = std::make_shared<std::vector<unsigned char>>(
      std::vector<unsigned char>{kVersion, reply, 0, kIPv4, 0, 0, 0, 0, 0, 0});
  asio::async_write(client_, asio::buffer(*message),
                    [self = shared_from_this(), message, reply](const ErrorCode& error, std::size_t) {
                      // A failure is written before closing, so the client learns why.
                      if (error || reply != kSucceeded) return self->Close();
                      self->Relay();
                    });
}

void ProxyTunnel::Relay() {
  // From here the timer no longer closes the tunnel.
  relaying_ = true;
  timer_.cancel();
  ErrorCode ignored;
  server_.set_option(tcp::no_delay(true), ignored);
  // Bytes the upstream sent right after its CONNECT answer go first.
  if (upstreamHead_.size() > 0) {
    asio::async_write(client_, upstreamHead_.data(),
                      [self = shared_from_this()](const ErrorCode& error, std::size_t written) {
                        if (error) return self->Close();
                        // Only what was written is consumed, and Relay runs again until
                        // upstreamHead_ is empty; then the pumps start.
                        self->upstreamHead_.consume(written);
                        self->Relay();
                      });
    return;
  }
  Pump(client_, server_, up_);
  Pump(server_, client_, down_);
}

// One direction, with its own buffer (up_ or down_); the captured self keeps the referenced
// sockets and buffer alive, and the next read starts only after the last write completes.
void ProxyTunnel::Pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer) {
  from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](const ErrorCode& error,
                                                                                              std::size_t read) {
    // End of input from one side is passed on as a half-close; any other error closes both sides.
    if (error == asio::error::eof) return self->Finished(to);
    if (error) return self->Close();
    asio::async_write(to, asio::buffer(buffer, read), [self, &from, &to, &buffer](const ErrorCode& error, std::size_t) {
      if (error) return self->Close();
      self->Pump(from, to, buffer);
    });
  });
}

void ProxyTunnel::Finished(tcp::socket& to) {
  ErrorCode ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
  // After both directions have ended, the tunnel closes.
  if (++finishedSides_ == 2) Close();
}

}  // namespace Client
}  // namespace Kuvo
