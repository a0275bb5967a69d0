/*
 * Builds XML-like text in the public `str` by appending on each call. A start tag stays open for
 * attributes until the next text, CDATA, comment, child start tag or end closes it. `count` goes
 * up for each element, text, CDATA or comment written, which lets WriteEndElement tell an element
 * with no content from one with some.
 */
#include "XMLWriterStrImpl.h"

void XMLWriterStrImpl::Reset() {
  str.clear();
  tags.clear();
  count = 0;
  elementCount = 0;
  inAttr = false;
}

void XMLWriterStrImpl::ClosePendingStartTag() {
  if (inAttr) {
    inAttr = false;
    str += '>';
  }
}

void XMLWriterStrImpl::WriteStartElement(const std::string& name) {
  ClosePendingStartTag();
  str += '<';
  str += name;
  tags.push_back(name);
  ++count;
  elementCount = count;
  inAttr = true;
}

void XMLWriterStrImpl::WriteAttribute(const std::string& name, const std::string& value) {
  str += ' ';
  str += Entityify(name);
  str += "=\"";
  str += Entityify(value);
  str += '"';
}

void XMLWriterStrImpl::WriteEndElement() {
  if (tags.empty()) return;
  const std::string name = tags.back();
  tags.pop_back();
  // An element counts as empty only when nothing has been written since its own start: for "<br"
  // with no content, count still equals elementCount, so it ends as "<br />".
  if (inAttr && count == elementCount) {
    inAttr = false;
    str += " />";
    return;
  }
  // The element has content (its start tag is already closed): it needs an
  // end tag like any other, or the text would lose its structure.
  ClosePendingStartTag();
  str += "</";
  str += name;
  str += '>';
}

void XMLWriterStrImpl::WriteFullEndElement() {
  if (tags.empty()) return;
  ClosePendingStartTag();
  str += "</";
  str += tags.back();
  str += '>';
  tags.pop_back();
}

void XMLWriterStrImpl::WriteText(const std::string& text) {
  ClosePendingStartTag();
  str += Entityify(text);
  ++count;
}

void XMLWriterStrImpl::WriteCDATA(const std::string& text) {
  ClosePendingStartTag();
  str += "<![CDATA[";
  str += text;
  str += "]]>";
  ++count;
}

void XMLWriterStrImpl::WriteComment(const std::string& text) {
  ClosePendingStartTag();
  str += "<!-- ";
  str += text;
  str += "-->";
  ++count;
}

// Works byte by byte, so the bytes of a UTF-8 sequence, which are all above 0x7F, never match a
// case.
std::string XMLWriterStrImpl::Entityify(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}
