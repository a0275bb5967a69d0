// ConnectGuard: once armed, the only network connection this process may
// make is to its proxy.
//
// The host replaces the C library's connect() (the dynamic linker binds
// Qt's calls to this program's definition). Unarmed it passes every call
// on. Armed with the proxy's address, it lets through local (Unix) sockets,
// the proxy's address and port, and the AF_UNSPEC "disconnect" of datagram
// sockets; any other address fails with EACCES. The pages' network manager
// uses the proxy by itself; this catches what goes around it: Qt skips an
// application-wide proxy for loopback hosts, and WebKit opens WebSockets
// with sockets of its own.
//
// Arm it once, on the main thread, before any page loads.
#ifndef KUVO_WEBKIT_CONNECTGUARD_H
#define KUVO_WEBKIT_CONNECTGUARD_H

#include <sys/socket.h>

#include <string>

class ConnectGuard {
 public:
  // Arms the guard for the proxy at `host` (an IP address) and `port`;
  // false when `host` is not an IP address.
  static bool Arm(const std::string& host, int port);

  // Whether connect() may go on to `address`.
  static bool Allows(const sockaddr* address, socklen_t length);
};

#endif  // KUVO_WEBKIT_CONNECTGUARD_H
