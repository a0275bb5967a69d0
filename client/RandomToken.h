// Kuvo::Client::RandomToken: secrets for the paths of a LocalFileServer.
//
// Other local users can reach the loopback port, but cannot guess a path
// that holds one of these: 32 hex digits (128 bits) from the system's
// random source.
//
// Thread safety: Make may be called from any thread.
#ifndef KUVO_CLIENT_RANDOMTOKEN_H
#define KUVO_CLIENT_RANDOMTOKEN_H

#include <string>

namespace Kuvo {
namespace Client {

class RandomToken {
 public:
  // Throws std::system_error when the system has no random bytes to give.
  static std::string Make();
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_RANDOMTOKEN_H
