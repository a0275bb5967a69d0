// Kuvo::Platform::Base64Encode/Base64Decode: the standard Base64 alphabet,
// padded with "=" to a multiple of four characters (as the platform's
// encoder writes it for HTTP headers and protocol fields, and as Chromium
// sends binary data). Stateless; any thread.
#ifndef KUVO_PLATFORM_BASE64_H
#define KUVO_PLATFORM_BASE64_H

#include <string>

namespace Kuvo {
namespace Platform {

std::string Base64Encode(const std::string& bytes);
// Decodes `text` into `*out`; false on any character outside the alphabet
// or a length that is not padded to four.
bool Base64Decode(const std::string& text, std::string* out);

}  // namespace Platform
}  // namespace Kuvo

#endif
