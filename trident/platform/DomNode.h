// Kuvo::Platform::DomNode: one node of a document's DOM as the platform's
// node and attribute interfaces show it, read in one walk (Document::WalkBody)
// and held as plain values, so that the engine logic can visit it without
// calling into the page again.
//
// Plain data; safe to use on any thread once built.
#ifndef KUVO_PLATFORM_DOMNODE_H
#define KUVO_PLATFORM_DOMNODE_H

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Kuvo {
namespace Platform {

// An attribute's typed value, as the platform's attribute node reports it:
// null (no value), text, an integer (tab index, spans, sizes), a floating
// number, or a flag (checked, disabled, ...).
using AttributeValue = std::variant<std::monostate, std::string, long long, double, bool>;

struct DomAttribute {
  std::string name;
  AttributeValue value;
  // False for the attributes the platform lists although the page did not
  // set them (the implied "value" of input and option, "shape" and
  // "coords" of area).
  bool specified = true;
};

struct DomNode {
  static constexpr int kElement = 1;
  static constexpr int kText = 3;
  static constexpr int kCdataSection = 4;
  static constexpr int kComment = 8;

  int nodeType = 0;
  // Elements: the tag name as the DOM gives it ("DIV"); other nodes the
  // DOM's fixed names ("#text", "#comment", "#cdata-section"), else empty.
  std::string nodeName;
  // Texts, comments and CDATA sections; absent for elements.
  std::optional<std::string> nodeValue;
  // Elements only from here on. "HTML" for elements of the document's own
  // scope, else the element's namespace prefix.
  std::string scopeName;
  std::vector<DomAttribute> attributes;
  // The inline style's text, absent when the element has no style object.
  std::optional<std::string> style;
  // Script and noscript elements only: their inner HTML. Their child nodes
  // are not listed in `children`, but hasChildNodes still tells.
  std::optional<std::string> innerHtml;
  bool hasChildNodes = false;
  std::vector<DomNode> children;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
