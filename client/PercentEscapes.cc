#include "PercentEscapes.h"

#include <cctype>

#include <QByteArray>

namespace Kuvo {
namespace Client {

namespace {

// Whether the '%' at `at` starts an escape.
bool EscapeAt(const std::string& text, std::size_t at) {
  return at + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 1])) &&
         std::isxdigit(static_cast<unsigned char>(text[at + 2]));
}

// Qt's decoder takes any two characters after a '%' for hex digits, so
// callers hand it only well-formed escapes. QByteArray's decoder rather
// than QUrl's: the text is bytes (a file name, a post body in Latin-1),
// which a round trip through QString would turn into U+FFFD.
std::string FromWellFormed(const std::string& text) {
  const QByteArray decoded =
      QByteArray::fromPercentEncoding(QByteArray::fromRawData(text.data(), static_cast<int>(text.size())));
  return std::string(decoded.constData(), static_cast<std::size_t>(decoded.size()));
}

}  // namespace

std::optional<std::string> PercentEscapes::Decode(const std::string& text) {
  for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
    if (!EscapeAt(text, at)) {
      return std::nullopt;
    }
  }
  return FromWellFormed(text);
}

std::string PercentEscapes::DecodeValid(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !EscapeAt(text, i)) {
      escaped += "%25";
    } else {
      escaped += text[i];
    }
  }
  return FromWellFormed(escaped);
}

}  // namespace Client
}  // namespace Kuvo
