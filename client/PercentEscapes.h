// Kuvo::Client::PercentEscapes: %-decoding of URL text, the one place the
// tool, its local file server and render_server decode it.
//
// Both functions answer bytes: every "%XX" becomes its byte and nothing
// else changes ('+' stays a plus sign; a decoded NUL, '/' or ".." is
// returned as it is, for the caller to refuse). They differ on a '%' that
// is not followed by two hex digits: Decode refuses the whole text,
// DecodeValid keeps such a '%' as it stands.
//
// Thread safety: both may be called from any thread.
#ifndef KUVO_CLIENT_PERCENTESCAPES_H
#define KUVO_CLIENT_PERCENTESCAPES_H

#include <optional>
#include <string>

namespace Kuvo {
namespace Client {

class PercentEscapes {
 public:
  static std::optional<std::string> Decode(const std::string& text);
  static std::string DecodeValid(const std::string& text);
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_PERCENTESCAPES_H
