/*
 * Runs a SOCKS5 proxy for the render hosts on one background thread. The listener hands each
 * accepted socket to Serve, which makes a ProxyTunnel sharing the settings and the lookup pool and
 * reporting refusals back through Refused. Refused counts each refusal and keeps a bounded,
 * mutex-guarded list of recent ones, which BlockedRecently scans from any thread. Refuses and
 * BlocksUrl decide without a resolver, from the name rules and Settings::KnownAddresses. The outer
 * PolicyProxy only forwards to Impl, whose destructor posts the shutdown to the thread and joins
 * it.
 */
#include "PolicyProxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <QString>
#include <QUrl>

#include "LoopbackListener.h"
#include "ProxyTunnel.h"

namespace Kuvo {
namespace Client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Name lookups at once.
constexpr std::size_t kLookupThreads = 8;
// Refusals remembered at most (the oldest are forgotten first).
constexpr std::size_t kMaxRecent = 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

class PolicyProxy::Impl {
 public:
  explicit Impl(Settings settings)
      : settings_(std::move(settings)),
        work_(asio::make_work_guard(context_)),
        listener_(context_, [this](tcp::socket socket) { Serve(std::move(socket)); }) {
    // Started last, in the body, so that every member Run and Serve touch already exists when the
    // thread begins.
    thread_ = std::thread([this] { Run(); });
  }

  ~Impl() {
    // Posted rather than done here because the listener and tunnels_ are touched only on the proxy
    // thread; stop() then makes run() return despite work_, so Run returns and the join ends.
    asio::post(context_, [this] {
      listener_.Close();
      for (const auto& entry : tunnels_) {
        // A tunnel that has already ended has an expired weak_ptr and is skipped.
        if (const auto tunnel = entry.lock()) tunnel->Close();
      }
      tunnels_.clear();
      context_.stop();
    });
    thread_.join();
  }

  int Port() const { return listener_.Port(); }

  std::uint64_t Blocked() const { return blocked_; }

  // True when the name rules refuse the host outright, or when its addresses are known without a
  // resolver and the policy allows none of them; a name only a resolver can answer gives false.
  bool Refuses(const std::string& host, unsigned short port) const {
    const NetworkPolicy& policy = settings_.policy;
    if (policy.JudgeName(host) < 0) return true;
    // StandardHost first, so that "[::1]" becomes "::1", which KnownAddresses can parse as an
    // address.
    const std::vector<asio::ip::address> known = settings_.KnownAddresses(StandardHost(host));
    return !known.empty() && std::none_of(known.begin(), known.end(), [&](const asio::ip::address& address) {
      return policy.Allows(host, address, port);
    });
  }

  bool BlockedRecently(const std::string& host, unsigned short port) const {
    const std::string key = Key(host, port);
    const auto since = Clock::now() - std::chrono::milliseconds(kRecentBlockMs);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(recent_.begin(), recent_.end(),
                       [&](const auto& entry) { return entry.first == key && entry.second >= since; });
  }

 private:
  // One spelling per host: addresses in their standard form (so that
  // "127.1", "0x7f000001" and "[::ffff:7f00:1]" match what the engine sent),
  // names canonical.
  static std::string StandardHost(const std::string& host) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    in_addr v4{};
    error_code error;
    const auto v6 = asio::ip::make_address_v6(name, error);
    if (!error) {
      return v6.is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() : v6.to_string();
    }
    if (::inet_aton(name.c_str(), &v4) != 0) return asio::ip::address_v4(ntohl(v4.s_addr)).to_string();
    return NetworkPolicy::CanonicalName(name);
  }

  static std::string Key(const std::string& host, unsigned short port) {
    // Host and port joined with a space, e.g. "example.org 443".
    return StandardHost(host) + " " + std::to_string(port);
  }

  // An exception from a handler leaves run(); calling it again resumes the remaining handlers, and
  // only a normal return (after stop) ends the thread.
  void Run() {
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception&) {
        // A handler failed (out of memory, say); its tunnel is gone with it
        // and the others go on.
      }
    }
  }

  void Refused(const std::string& host, unsigned short port) {
    // Atomic, so Blocked reads it from any thread without the mutex.
    ++blocked_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // When full, the oldest entry, at the front, makes room.
      if (recent_.size() >= kMaxRecent) recent_.erase(recent_.begin());
      recent_.emplace_back(Key(host, port), Clock::now());
    }
    // Called outside the lock, on the proxy thread.
    if (settings_.onBlocked) settings_.onBlocked(host + ":" + std::to_string(port));
  }

  void Serve(tcp::socket socket) {
    // Each tunnel's pending handlers hold shared_ptrs to it; tunnels_ keeps only weak ones, so an
    // ended tunnel goes away on its own.
    auto tunnel = std::make_shared<ProxyTunnel>(
        std::move(socket), lookups_, settings_,
        [this](const std::string& host, unsigned short port) { Refused(host, port); }, kHandshakeTimeout);
    // Expired entries are pruned on each new connection, so the list holds little more than the
    // live tunnels.
    tunnels_.erase(std::remove_if(tunnels_.begin(), tunnels_.end(),
                                  [](const std::weak_ptr<ProxyTunnel>& entry) { return entry.expired(); }),
                   tunnels_.end());
    tunnels_.push_back(tunnel);
    // Started only after it is owned by a shared_ptr, since Start uses shared_from_this.
    tunnel->Start();
  }

  // Declared first: tunnels refer to them until the context below has
  // destroyed them.
  const Settings settings_;
  std::atomic<std::uint64_t> blocked_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> recent_;  // oldest first; guarded by mutex_
  asio::io_context context_;
  // Keeps run() from returning while no handler is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  LoopbackListener listener_;
  // After the context: stopped and joined before the context goes, since
  // its lookups hold tunnels.
  asio::thread_pool lookups_{kLookupThreads};
  std::vector<std::weak_ptr<ProxyTunnel>> tunnels_;  // touched on the thread only
  std::thread thread_;
};

// Tries, in order, a literal address (unbracketed), the `resolve` entry for the canonical name,
// then the localhost names; e.g. "a.localhost" gives both loopback addresses, "example.org"
// without an entry gives none.
std::vector<asio::ip::address> PolicyProxy::Settings::KnownAddresses(const std::string& host) const {
  error_code error;
  const asio::ip::address literal = asio::ip::make_address(host, error);
  if (!error) return {literal};
  const std::string name = NetworkPolicy::CanonicalName(host);
  const auto mapped = resolve.find(name);
  if (mapped != resolve.end()) return {mapped->second};
  if (name == "localhost" || boost::algorithm::ends_with(name, ".localhost")) {
    return {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  }
  return {};
}

PolicyProxy::PolicyProxy(Settings settings) : impl_(new Impl(std::move(settings))) {}

PolicyProxy::~PolicyProxy() = default;

int PolicyProxy::Port() const { return impl_->Port(); }

std::string PolicyProxy::Url() const { return "socks5://127.0.0.1:" + std::to_string(Port()); }

bool PolicyProxy::Refuses(const std::string& host, unsigned short port) const { return impl_->Refuses(host, port); }

bool PolicyProxy::BlocksUrl(const std::string& url, bool orRecently) const {
  const QUrl parsed(QString::fromStdString(url));
  const std::string host = parsed.host().toStdString();
  // No host (a file URL, say, or text QUrl cannot parse) is never blocked.
  if (host.empty()) return false;
  // An explicit port wins; otherwise 443 for https and 80 for any other scheme.
  const auto port = static_cast<unsigned short>(parsed.port(parsed.scheme().toLower() == "https" ? 443 : 80));
  return Refuses(host, port) || (orRecently && BlockedRecently(host, port));
}

std::uint64_t PolicyProxy::Blocked() const { return impl_->Blocked(); }

bool PolicyProxy::BlockedRecently(const std::string& host, unsigned short port) const {
  return impl_->BlockedRecently(host, port);
}

}  // namespace Client
}  // namespace Kuvo
