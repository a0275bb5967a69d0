/*
 * Replaces connect() for the whole process. Arm parses the proxy's IP address once into a shared
 * record. Every later connect call asks Allows before it is handed on to the C library's own
 * connect, which is found through the dynamic linker.
 */
#include "ConnectGuard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Written by Arm before the pages start, read by every connect after.
struct Proxy {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  bool isV6 = false;
};
Proxy proxy;
std::atomic<bool> armed{false};

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

ConnectFunction RealConnect() {
  // RTLD_NEXT finds the next definition after this one, the C library's; the static is resolved on
  // the first call only.
  static const ConnectFunction real = reinterpret_cast<ConnectFunction>(::dlsym(RTLD_NEXT, "connect"));
  return real;
}

}  // namespace

bool ConnectGuard::Arm(const std::string& host, int port) {
  std::string address = host;
  // "[::1]" becomes "::1", since URL hosts write IPv6 addresses in brackets.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  if (::inet_pton(AF_INET, address.c_str(), &proxy.v4.sin_addr) == 1) {
    proxy.v4.sin_family = AF_INET;
    proxy.v4.sin_port = htons(static_cast<uint16_t>(port));
  } else if (::inet_pton(AF_INET6, address.c_str(), &proxy.v6.sin6_addr) == 1) {
    proxy.isV6 = true;
    proxy.v6.sin6_family = AF_INET6;
    proxy.v6.sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    return false;
  }
  armed = true;
  return true;
}

bool ConnectGuard::Allows(const sockaddr* address, socklen_t length) {
  // An address too short to hold its family is passed on unchecked.
  if (!armed || address == nullptr || length < sizeof(sa_family_t)) return true;
  switch (address->sa_family) {
    case AF_UNIX:
    case AF_UNSPEC:
      return true;
    case AF_INET: {
      if (proxy.isV6 || length < sizeof(sockaddr_in)) return false;
      const auto* target = reinterpret_cast<const sockaddr_in*>(address);
      return target->sin_port == proxy.v4.sin_port && target->sin_addr.s_addr == proxy.v4.sin_addr.s_addr;
    }
    case AF_INET6: {
      if (!proxy.isV6 || length < sizeof(sockaddr_in6)) return false;
      const auto* target = reinterpret_cast<const sockaddr_in6*>(address);
      return target->sin6_port == proxy.v6.sin6_port &&
             std::memcmp(&target->sin6_addr, &proxy.v6.sin6_addr, sizeof(in6_addr)) == 0;
    }
    default:
      return false;
  }
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  if (!ConnectGuard::Allows(address, length)) {
    errno = EACCES;
    return -1;
  }
  return RealConnect()(fd, address, length);
}
