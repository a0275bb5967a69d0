#include "PercentEscapes.h"

#include <cctype>

#include <QByteArray>

namespace Kuvo {
namespace Client {

std::optional<std::string> PercentEscapes::Decode(const std::string& text) {
  // Qt's decoder takes any two characters after a '%' for hex digits, so
  // malformed escapes are found first. QByteArray's decoder rather than
  // QUrl's: a file name is bytes, which a round trip through QString would
  // turn into U+FFFD where they are not UTF-8.
  for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
    if (at + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 2]))) {
      return std::nullopt;
    }
  }
  const QByteArray decoded =
      QByteArray::fromPercentEncoding(QByteArray::fromRawData(text.data(), static_cast<int>(text.size())));
  return std::string(decoded.constData(), static_cast<std::size_t>(decoded.size()));
}

}  // namespace Client
}  // namespace Kuvo
