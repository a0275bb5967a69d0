/*
 * Decides XML against HTML by skipping a leading byte-order mark, white space and whole comments,
 * then judging the first thing left: an XML declaration, a doctype, or the root element's name.
 */
#include "DocumentFormat.h"

#include <cstring>

#include "AsciiChars.h"

namespace Kuvo {
namespace Client {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether `text` holds `prefix` at `at`, ASCII case ignored.
bool StartsWithNoCase(const std::string& text, std::size_t at, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  if (at > text.size() || text.size() - at < length) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (Ascii::Lower(text[at + i]) != Ascii::Lower(prefix[i])) {
      return false;
    }
  }
  return true;
}

std::size_t SkipSpace(const std::string& text, std::size_t at) {
  while (at < text.size() && IsSpace(text[at])) {
    ++at;
  }
  return at;
}

}  // namespace

bool DocumentFormat::IsXml(const std::string& content, bool hasBitmap) {
  if (hasBitmap) {
    return false;
  }
  // The UTF-8 byte-order mark is skipped only at the very start, before any white space.
  std::size_t at = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (;;) {
    at = SkipSpace(content, at);
    if (content.compare(at, 4, "<!--") != 0) {
      break;
    }
    const std::size_t end = content.find("-->", at + 4);
    if (end == std::string::npos) {
      // A comment that never closes leaves no root element to judge, so the text counts as not
      // XML.
      return false;
    }
    at = end + 3;
  }
  if (StartsWithNoCase(content, at, "<?xml")) {
    return true;
  }
  if (StartsWithNoCase(content, at, "<!doctype")) {
    at = SkipSpace(content, at + 9);
    // The doctype is HTML only when "html" is a whole word: "<!DOCTYPE html>" gives false, while
    // "<!DOCTYPE htmlx" or "<!DOCTYPE svg" gives true.
    const std::size_t after = at + 4;
    return !(StartsWithNoCase(content, at, "html") &&
             (after >= content.size() || IsSpace(content[after]) || content[after] == '>'));
  }
  if (at + 1 >= content.size() || content[at] != '<' || !Ascii::IsLetter(content[at + 1])) {
    return false;  // text, or nothing: no root element
  }
  std::size_t end = at + 1;
  // The name ends at white space, '>' or '/', so "<BODY/>" yields "body" and counts as HTML.
  while (end < content.size() && !IsSpace(content[end]) && content[end] != '>' && content[end] != '/') {
    ++end;
  }
  std::string name = content.substr(at + 1, end - at - 1);
  for (char& c : name) {
    c = Ascii::Lower(c);
  }
  return name != "html" && name != "head" && name != "body";
}

}  // namespace Client
}  // namespace Kuvo
