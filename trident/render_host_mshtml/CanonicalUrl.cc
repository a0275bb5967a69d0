/*
 * Rewrites a URL into one comparable text form. Of strips the fragment and splits off the scheme;
 * for the web schemes it also splits the authority, port, path and query and normalises each part.
 * Encoding evens out the percent-escapes in every part. WithoutDotSegments then resolves "." and
 * ".." in the re-encoded path, so escaped dots are resolved too.
 */
#include "CanonicalUrl.h"

#include <cctype>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>

namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Characters that keep their own meaning in a URL and stay as written.
bool Reserved(unsigned char c) {
  static const std::string kReserved = ":/?#[]@!$&'()*+,;=";
  return kReserved.find(static_cast<char>(c)) != std::string::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool WebScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::string();
}

}  // namespace

std::string CanonicalUrl::Encoding(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A valid escape is decoded only when it names an unreserved byte: "%41" becomes "A" and "%2f"
    // becomes "%2F". A "%" without two hex digits after it is itself encoded, as "%25".
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      const unsigned char decoded = static_cast<unsigned char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      if (Unreserved(decoded)) {
        out += static_cast<char>(decoded);
      } else {
        out += '%';
        out += kHex[decoded >> 4];
        out += kHex[decoded & 15];
      }
      i += 2;
    } else if (Unreserved(c) || Reserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CanonicalUrl::WithoutDotSegments(const std::string& path) {
  std::vector<std::string> segments;
  // Expects a path that starts with "/", which is the only kind Of passes. "/a/b/../c" gives
  // "/a/c", and a trailing ".." or "." keeps the slash: "/a/.." gives "/" and "/a/." gives "/a/".
  std::string::size_type start = 1;  // after the leading "/"
  while (start <= path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "..") {
      // A ".." above the root is dropped.
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (segment == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

std::string CanonicalUrl::Of(const std::string& url) {
  std::string text = url.substr(0, url.find('#'));
  const std::string::size_type colon = text.find(':');
  // A scheme needs a letter first, then only letters, digits, "+", "." or "-" up to the colon;
  // otherwise the whole text is only re-encoded.
  const bool hasScheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                         text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") ==
                             colon;
  if (!hasScheme) {
    return Encoding(text);
  }
  const std::string scheme = boost::algorithm::to_lower_copy(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  if (!WebScheme(scheme)) {
    return scheme + ":" + Encoding(rest);
  }
  for (char& c : rest) {
    if (c == '\\') c = '/';  // as browsers read web URLs
  }
  const std::string::size_type authorityStart = rest.find_first_not_of('/');
  if (authorityStart == std::string::npos) {
    return scheme + "://";
  }
  const std::string::size_type authorityEnd = rest.find_first_of("/?", authorityStart);
  std::string authority = rest.substr(authorityStart, authorityEnd - authorityStart);
  const std::string tail = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);

  const std::string::size_type at = authority.rfind('@');
  // The user info keeps its "@". The last "@" is the split point, so an "@" inside the user info
  // stays there.
  const std::string userInfo = at == std::string::npos ? std::string() : authority.substr(0, at + 1);
  std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  // The port follows the last colon outside an IPv6 literal's brackets.
  const std::string::size_type bracket = hostPort.rfind(']');
  const std::string::size_type portColon = hostPort.rfind(':');
  std::string port;
  // "[::1]:8080" yields port 8080, while in "[::1]" the last colon lies inside the brackets and no
  // port is split off.
  if (portColon != std::string::npos && (bracket == std::string::npos || portColon > bracket)) {
    port = hostPort.substr(portColon + 1);
    hostPort.erase(portColon);
  }
  const std::string::size_type digits = port.find_first_not_of('0');
  // Leading zeros go first, then the scheme's default port. "0080" on http becomes "80" and is
  // dropped, "000" becomes "0", and an empty port stays empty.
  port = digits == std::string::npos ? (port.empty() ? port : "0") : port.substr(digits);
  if (port == DefaultPort(scheme)) port.clear();
  const std::string host = boost::algorithm::to_lower_copy(Encoding(hostPort));

  const std::string::size_type query = tail.find('?');
  std::string path = tail.substr(0, query);
  path = path.empty() ? "/" : WithoutDotSegments(Encoding(path));
  // The query keeps its "?", which is reserved and so is never escaped.
  const std::string search = query == std::string::npos ? std::string() : Encoding(tail.substr(query));
  return scheme + "://" + Encoding(userInfo) + host + (port.empty() ? "" : ":" + port) + path + search;
}
