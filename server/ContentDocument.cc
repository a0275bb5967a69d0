#include "ContentDocument.h"

#include <cctype>

#include <QString>

namespace Kuvo {
namespace Server {

namespace {

bool StartsWithNoCase(const std::string& text, std::size_t at, const std::string& prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  }
  return true;
}

// Where the <base> element goes: after a byte order mark, and after a
// doctype that only spaces, comments and processing instructions come
// before. An element in front of the doctype would make the parser ignore
// it and lay the page out in quirks mode; anywhere in front of the
// document's own elements, the parser moves the <base> into the head.
std::size_t InsertionPoint(const std::string& text) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::size_t start = text.compare(0, bom.size(), bom) == 0 ? bom.size() : 0;
  std::size_t at = start;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++at;
    } else if (text.compare(at, 4, "<!--") == 0) {
      const std::size_t end = text.find("-->", at + 4);
      if (end == std::string::npos) break;
      at = end + 3;
    } else if (text.compare(at, 2, "<?") == 0) {
      // A processing instruction (an XML declaration) is read as a comment
      // that the first '>' ends.
      const std::size_t end = text.find('>', at);
      if (end == std::string::npos) break;
      at = end + 1;
    } else if (StartsWithNoCase(text, at, "<!doctype")) {
      // The first '>' ends a doctype, also one inside a quoted identifier.
      const std::size_t end = text.find('>', at);
      return end == std::string::npos ? start : end + 1;
    } else {
      break;
    }
  }
  return start;
}

}  // namespace

ContentDocument::ContentDocument(Client::LocalFileServer& server, const std::string& content,
                                 const std::string& baseUrl)
    : published_(server.PublishText(baseUrl.empty() ? content : WithBase(content, baseUrl),
                                    "text/html; charset=utf-8")),
      shown_(baseUrl.empty() ? "about:blank" : baseUrl) {}

std::string ContentDocument::Shown(const std::string& url) const {
  const std::string& address = Address();
  if (url.compare(0, address.size(), address) != 0) return url;
  if (url.size() == address.size() || url[address.size()] == '#') return shown_;
  return url;
}

std::string ContentDocument::WithBase(const std::string& content, const std::string& baseUrl) {
  std::string text = content;
  // toHtmlEscaped escapes '"' too, so the value cannot leave its quotes.
  const std::string href = QString::fromStdString(baseUrl).toHtmlEscaped().toStdString();
  text.insert(InsertionPoint(content), "<base href=\"" + href + "\">");
  return text;
}

}  // namespace Server
}  // namespace Kuvo
