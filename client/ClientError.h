// Errors of the client library. Every failure that the client itself
// detects is a ClientError; the two kinds a caller may want to tell apart
// while waiting for an answer have their own types.
#ifndef KUVO_CLIENT_CLIENTERROR_H
#define KUVO_CLIENT_CLIENTERROR_H

#include <stdexcept>
#include <string>

namespace Kuvo {
namespace Client {

class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& what) : std::runtime_error(what) {}
};

// The host process ended before it answered a request.
class HostExitedError : public ClientError {
 public:
  explicit HostExitedError(const std::string& what) : ClientError(what) {}
};

// No answer arrived within the caller's time-out; the host is still alive.
class ResultTimeOutError : public ClientError {
 public:
  explicit ResultTimeOutError(const std::string& what) : ClientError(what) {}
};

}  // namespace Client
}  // namespace Kuvo

#endif
