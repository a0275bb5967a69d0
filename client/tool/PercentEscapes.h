// Kuvo::Client::PercentEscapes: strict %-decoding of URL paths for the
// local file server.
//
// Decode answers the bytes `text` stands for, every "%XX" replaced by its
// byte, or nothing when a '%' is not followed by two hex digits. Nothing
// else is changed: '+' stays a plus sign, and a decoded NUL, '/' or ".."
// is returned as it is, for the caller to refuse.
//
// Thread safety: Decode may be called from any thread.
#ifndef KUVO_CLIENT_TOOL_PERCENTESCAPES_H
#define KUVO_CLIENT_TOOL_PERCENTESCAPES_H

#include <optional>
#include <string>

namespace Kuvo {
namespace Client {

class PercentEscapes {
 public:
  static std::optional<std::string> Decode(const std::string& text);
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_TOOL_PERCENTESCAPES_H
