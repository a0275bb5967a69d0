#include "UrlArgument.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "LocalFileServer.h"

namespace Kuvo {
namespace Client {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// The length of "scheme" in "scheme:rest", or 0. "host:8080" has none.
std::size_t SchemeLength(const std::string& text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  std::size_t at = 1;
  while (at < text.size() && (IsAlpha(text[at]) || IsDigit(text[at]) || text[at] == '+' || text[at] == '-' ||
                              text[at] == '.')) {
    ++at;
  }
  if (at == text.size() || text[at] != ':') return 0;
  if (at + 1 < text.size() && IsDigit(text[at + 1])) return 0;
  return at;
}

// "example.org", "localhost", "10.0.0.1", with an optional ":port", at the
// start of `text` and followed by nothing or by "/", "?" or "#".
bool StartsWithHostName(const std::string& text) {
  std::string host = text.substr(0, text.find_first_of("/?#"));
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    // Only ports of one to five digits are accepted; "host:" or "host:123456" make the argument no
    // host name.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) return false;
    host.erase(colon);
  }
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos) {
    return false;
  }
  for (const char c : host) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.') return false;
  }
  // Apart from localhost, a host needs a dot whose last label is no document extension.
  // "example.org" passes, while a missing "page.html" becomes Invalid rather than being fetched
  // from a host.
  if (Lower(host) == "localhost") return true;
  const std::size_t dot = host.rfind('.');
  if (dot == std::string::npos) return false;
  static const char* const kDocumentExtensions[] = {"html", "htm", "xhtml", "xml", "svg", "txt"};
  const std::string last = Lower(host.substr(dot + 1));
  return std::none_of(std::begin(kDocumentExtensions), std::end(kDocumentExtensions),
                      [&last](const char* extension) { return last == extension; });
}

}  // namespace

UrlArgument UrlArgument::Parse(const std::string& text) {
  // This runs before any URL reading, so a file named "example.org" in the current directory is
  // taken as a local file.
  if (IsRegularFile(text)) {
    return UrlArgument(Kind::LocalFile, text);
  }
  const std::size_t schemeLength = SchemeLength(text);
  if (schemeLength == 0) {
    return StartsWithHostName(text) ? UrlArgument(Kind::Web, "http://" + text) : UrlArgument(Kind::Invalid, text);
  }
  const std::string scheme = Lower(text.substr(0, schemeLength));
  const std::string url = scheme + text.substr(schemeLength);
  if (scheme == "http" || scheme == "https") {
    return UrlArgument(Kind::Web, url);
  }
  if (scheme == "about") {
    return UrlArgument(Kind::About, url);
  }
  if (scheme == "file") {
    const std::string path = LocalFileServer::PathFromFileUrl(url);
    // A file URL whose path is not a regular file falls through to Invalid with the original text.
    if (IsRegularFile(path)) return UrlArgument(Kind::LocalFile, path);
  }
  return UrlArgument(Kind::Invalid, text);
}

}  // namespace Client
}  // namespace Kuvo
