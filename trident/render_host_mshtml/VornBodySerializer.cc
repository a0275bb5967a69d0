#include "VornBodySerializer.h"

#include <cstddef>
#include <optional>
#include <locale>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/xpressive/xpressive_static.hpp>
#include <log4cplus/loggingmacros.h>

#include "Document.h"

using Kuvo::Platform::AttributeValue;
using Kuvo::Platform::DomAttribute;
using Kuvo::Platform::DomNode;

namespace {

// Elements that are always written with an end tag, even when empty. The
// last entry is the empty name. Compared exactly, after lower-casing and
// after the scope prefix is added, so a prefixed name is never one of them.
const std::set<std::string>& ClosingTags() {
  static const std::set<std::string> tags = {
      "a",      "abbr",   "acronym", "address",  "applet", "b",        "bdo",    "big",    "blockquote",
      "button", "caption", "center", "cite",     "code",   "del",      "dfn",    "dir",    "div",
      "dl",     "em",     "fieldset", "font",    "form",   "frameset", "h1",     "h2",     "h3",
      "h4",     "h5",     "h6",     "i",         "iframe", "ins",      "kbd",    "label",  "legend",
      "map",    "menu",   "noframes", "noscript", "object", "ol",      "optgroup", "pre",  "q",
      "s",      "samp",   "script", "select",    "small",  "span",     "strike", "strong", "style",
      "sub",    "sup",    "table",  "textarea",  "title",  "tt",       "u",      "ul",     "var",
      ""};
  return tags;
}

// ASCII lower case of a UTF-8 text: other bytes are left as they are, so
// multi-byte characters stay intact whatever the global locale.
std::string AsciiLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text an attribute's typed value is written as. Null values never get
// here (they are skipped).
std::string ValueText(const AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, long long>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return boost::lexical_cast<std::string>(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return std::string();
        }
      },
      value);
}

// Removes white space between a "<" and the next ">" ("< >" becomes "<>"),
// scanning once from the start; white space as the classic locale has it.
std::string CollapseEmptyTags(const std::string& text) {
  using namespace boost::xpressive;
  const sregex spaceInTag = imbue(std::locale::classic())((s1 = '<') >> -*_s >> (s2 = '>'));
  return regex_replace(text, spaceInTag, std::string("$1$2"));
}

// An element whose end is still to be written, and the next child to visit.
struct OpenElement {
  const DomNode* element;
  std::size_t nextChild;
  bool selfClosing;
};

}  // namespace

VornBodySerializer::VornBodySerializer(bool stripScripts, bool stripComments)
    : logger(log4cplus::Logger::getInstance("VornBodySerializer")),
      stripScripts(stripScripts),
      stripComments(stripComments) {}

bool VornBodySerializer::SerializeDocument(Kuvo::Platform::Document& document, std::string& out) {
  const std::optional<DomNode> body = document.WalkBody();
  if (!body) {
    LOG4CPLUS_DEBUG(logger, "No document body to serialize");
    return false;
  }
  return SerializeBody(*body, out);
}

bool VornBodySerializer::SerializeBody(const DomNode& body, std::string& out) {
  writer.Reset();
  Serialize(body);
  std::string text = CollapseEmptyTags(writer.str);
  writer.Reset();
  boost::algorithm::trim(text, std::locale::classic());
  out = std::move(text);
  return true;
}

bool VornBodySerializer::Serialize(const DomNode& node) {
  // Depth first with an explicit stack, so that deeply nested documents do
  // not exhaust the thread's stack.
  std::vector<OpenElement> open;
  const auto visit = [this, &open](const DomNode& current) {
    if (current.nodeType != DomNode::kElement) {
      SerializeLeaf(current);
      return;
    }
    bool selfClosing = false;
    if (StartElement(current, &selfClosing)) open.push_back(OpenElement{&current, 0, selfClosing});
  };
  visit(node);
  while (!open.empty()) {
    OpenElement& top = open.back();
    if (top.nextChild < top.element->children.size()) {
      visit(top.element->children[top.nextChild++]);  // May grow `open`: `top` is not used after.
      continue;
    }
    EndElement(top.selfClosing);
    open.pop_back();
  }
  return true;
}

void VornBodySerializer::SerializeLeaf(const DomNode& node) {
  if (!node.nodeValue) return;
  switch (node.nodeType) {
    case DomNode::kText:
      writer.WriteText(*node.nodeValue);
      break;
    case DomNode::kCdataSection:
      writer.WriteCDATA(*node.nodeValue);
      break;
    case DomNode::kComment:
      if (!stripComments) writer.WriteComment(*node.nodeValue);
      break;
    default:
      // Attributes, documents, fragments: not part of the text.
      break;
  }
}

bool VornBodySerializer::StartElement(const DomNode& element, bool* selfClosing) {
  std::string name = AsciiLower(element.nodeName);
  if (name.empty()) name = "div";
  if (IsSkipped(name)) return false;
  if (name[0] == '/') name.erase(0, 1);
  // An empty scope is taken as the document's own: a prefix of nothing
  // would only make the name invalid.
  if (!element.scopeName.empty() && element.scopeName != "HTML" && element.scopeName != "html") {
    name = element.scopeName + ":" + name;
  }

  writer.WriteStartElement(name);
  // A tree that lists children but says it has none is still walked, so
  // that no content is lost.
  const bool hasChildren = element.hasChildNodes || !element.children.empty();
  *selfClosing = !hasChildren && ClosingTags().count(name) == 0;
  WriteAttributes(element, name);

  if (name == "script" || name == "noscript") {
    // Their content is written as it is; their child nodes are not visited.
    if (element.innerHtml) writer.WriteCDATA(*element.innerHtml);
    EndElement(*selfClosing);
    return false;
  }
  if (!hasChildren) {
    EndElement(*selfClosing);
    return false;
  }
  return true;
}

void VornBodySerializer::EndElement(bool selfClosing) {
  if (selfClosing) {
    writer.WriteEndElement();
  } else {
    writer.WriteFullEndElement();
  }
}

bool VornBodySerializer::IsSkipped(const std::string& lowerName) const {
  if (lowerName == "style" || lowerName == "link") return true;
  return stripScripts && (lowerName == "script" || lowerName == "noscript");
}

void VornBodySerializer::WriteAttributes(const DomNode& element, const std::string& name) {
  for (const DomAttribute& attribute : element.attributes) {
    if (std::holds_alternative<std::monostate>(attribute.value)) continue;
    const std::string attrName = AsciiLower(attribute.name);
    if (!IsWritten(name, attrName, attribute.specified)) continue;
    writer.WriteAttribute(attrName, ValueText(attribute.value));
  }
  // The inline style comes last, also when the attributes held a "style".
  if (element.style) writer.WriteAttribute("style", *element.style);
}

bool VornBodySerializer::IsWritten(const std::string& name, const std::string& attrName, bool specified) {
  if (specified) return true;
  if ((name == "input" || name == "option") && attrName == "value") return true;
  return name == "area" && (attrName == "shape" || attrName == "coords");
}
