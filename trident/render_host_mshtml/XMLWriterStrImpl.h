// XMLWriterStrImpl: a small XML-like text writer into a string. It writes
// start tags with attributes, texts (escaped), CDATA sections and comments
// (unchanged), and end tags; an element whose start tag is still open when it
// is ended with WriteEndElement is closed as an empty tag (" />").
//
// Texts are UTF-8 byte strings; escaping replaces only the ASCII bytes
// '<', '>', '&' and '"', so multi-byte characters pass through unchanged.
//
// Invariants: `tags` holds the elements started and not yet ended, innermost
// last; `inAttr` is set only while the start tag of the innermost element is
// open (its ">" not yet written); `elementCount` is the value of `count`
// just after the last WriteStartElement.
//
// Not thread-safe; one writer belongs to one serialization.
#ifndef KUVO_MSHTML_XMLWRITERSTRIMPL_H
#define KUVO_MSHTML_XMLWRITERSTRIMPL_H

#include <string>
#include <vector>

class XMLWriterStrImpl {
 public:
  // Forgets everything written: empty text, no open element.
  void Reset();

  // Appends "<name" and leaves the start tag open for attributes.
  void WriteStartElement(const std::string& name);
  // Appends ` name="value"` (both escaped). Meant for an open start tag; the
  // writer does not check that one is open.
  void WriteAttribute(const std::string& name, const std::string& value);
  // Ends the innermost element: " />" when its start tag is still open and
  // nothing was written into it, else its end tag. Nothing when no element
  // is open.
  void WriteEndElement();
  // Ends the innermost element with an explicit end tag, also when it is
  // empty. Nothing when no element is open.
  void WriteFullEndElement();
  // Appends the escaped text.
  void WriteText(const std::string& text);
  // Appends "<![CDATA[text]]>" with the text unchanged.
  void WriteCDATA(const std::string& text);
  // Appends "<!-- text-->" with the text unchanged.
  void WriteComment(const std::string& text);

  // `text` with '<', '>', '&' and '"' replaced by their entities.
  static std::string Entityify(const std::string& text);

  std::string str;
  std::vector<std::string> tags;
  int count = 0;
  int elementCount = 0;
  bool inAttr = false;

 private:
  // Writes the ">" of an open start tag, if there is one.
  void ClosePendingStartTag();
};

#endif
