/*
 * Make reads 16 bytes with getrandom and writes each as two lowercase hex digits, high digit
 * first, so 0xA7 gives "a7" and the token is 32 characters; a failed or short read throws with
 * errno.
 */
#include "RandomToken.h"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <system_error>

namespace Kuvo {
namespace Client {

std::string RandomToken::Make() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throw std::system_error(errno, std::generic_category(), "getrandom");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

}  // namespace Client
}  // namespace Kuvo
