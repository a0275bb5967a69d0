// Kuvo::Platform::Base64Encode: the standard Base64 alphabet, padded with
// "=" to a multiple of four characters (as the platform's encoder writes it
// for HTTP headers and protocol fields). Stateless; any thread.
#ifndef KUVO_PLATFORM_BASE64_H
#define KUVO_PLATFORM_BASE64_H

#include <string>

namespace Kuvo {
namespace Platform {

std::string Base64Encode(const std::string& bytes);

}  // namespace Platform
}  // namespace Kuvo

#endif
