/*
 * Turns option texts into ints and bools, accepting only a whole decimal number with an optional
 * sign.
 */
#include "ServerOptionGetter.h"

#include <cctype>
#include <charconv>

namespace Kuvo {
namespace Browser {

bool ConvertOptionText(const std::string& text, int& value) {
  const char* begin = text.data();
  const char* const end = begin + text.size();
  // from_chars takes a minus sign but not a plus sign.
  const char* digits = begin;
  // A plus is skipped by moving `begin` past it, so "+12" reaches from_chars as "12"; a minus
  // stays in `begin`.
  if (digits != end && *digits == '+') {
    begin = ++digits;
  } else if (digits != end && *digits == '-') {
    ++digits;
  }
  // A digit must follow the sign, rejecting "", "-", "+-3" and " 5".
  if (digits == end || !std::isdigit(static_cast<unsigned char>(*digits))) {
    return false;
  }
  int parsed = 0;
  const std::from_chars_result result = std::from_chars(begin, end, parsed);
  // Overflow gives an error code and trailing text leaves `ptr` short of `end`, so "99999999999"
  // and "12a" fail.
  if (result.ec != std::errc() || result.ptr != end) {
    return false;
  }
  value = parsed;
  return true;
}

bool ConvertOptionText(const std::string& text, bool& value) {
  int number = 0;
  if (!ConvertOptionText(text, number) || (number != 0 && number != 1)) {
    return false;
  }
  value = number == 1;
  return true;
}

}  // namespace Browser
}  // namespace Kuvo
