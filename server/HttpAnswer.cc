/*
 * Builds a JSON error body by hand: it escapes the message and splices in extra's members.
 */
#include "HttpAnswer.h"

#include <cstdio>

namespace Kuvo {
namespace Server {

HttpAnswer HttpAnswer::Error(unsigned status, const std::string& message, const std::string& extra) {
  std::string escaped;
  for (unsigned char c : message) {
    // This covers quotes, backslashes and control characters; bytes of 0x20 and above pass as they
    // are.
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += static_cast<char>(c);
    } else if (c < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      escaped += code;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  HttpAnswer answer;
  answer.status = status;
  answer.body = "{\"error\":\"" + escaped + "\"";
  // The outer braces of extra are dropped: "{\"a\":1}" appends ,"a":1. "{}" or empty text appends
  // nothing.
  const std::size_t close = extra.find_last_of('}');
  if (close != std::string::npos && close > 1) answer.body += "," + extra.substr(1, close - 1);
  answer.body += "}\n";
  return answer;
}

}  // namespace Server
}  // namespace Kuvo
