// Kuvo::Client::Ascii: locale-free ASCII character tests for reading URLs
// and markup, which are bytes: <cctype> answers by the C locale and is
// undefined for negative chars.
#ifndef KUVO_CLIENT_TOOL_ASCIICHARS_H
#define KUVO_CLIENT_TOOL_ASCIICHARS_H

namespace Kuvo {
namespace Client {
namespace Ascii {

inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace Ascii
}  // namespace Client
}  // namespace Kuvo

#endif
