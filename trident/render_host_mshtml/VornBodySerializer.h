// VornBodySerializer: writes the body of a document as cleaned, XML-like
// text. Element names are lower-cased (and carry their scope prefix when
// the element is not in the document's own HTML scope), texts are escaped,
// CDATA sections and comments are written unchanged, style and link
// elements are dropped, and optionally so are script and noscript elements
// and comments. Empty elements are closed as " />" unless their name is one
// that is always written with an end tag (div, span, a, ...).
//
// The DOM is read from the platform in a single walk per document
// (Document::WalkBody); the rest works on that plain copy, so the page is
// called into exactly once per SerializeDocument.
//
// Not thread-safe: one serializer per thread; SerializeDocument must run on
// the thread that owns the document (the main thread).
#ifndef KUVO_MSHTML_VORNBODYSERIALIZER_H
#define KUVO_MSHTML_VORNBODYSERIALIZER_H

#include <string>

#include <log4cplus/logger.h>

#include "DomNode.h"
#include "XMLWriterStrImpl.h"

namespace Kuvo {
namespace Platform {
class Document;
}  // namespace Platform
}  // namespace Kuvo

class VornBodySerializer {
 public:
  // `stripScripts`: leave out script and noscript elements with their
  // content. `stripComments`: leave out comments.
  VornBodySerializer(bool stripScripts, bool stripComments);

  // Walks the document's body once and serializes it into `out`. False (and
  // `out` unchanged) when the document has no body or it cannot be read.
  bool SerializeDocument(Kuvo::Platform::Document& document, std::string& out);

  // Serializes an already-walked body into `out`: the body element and its
  // subtree, white space between a "<" and the next ">" removed, white space
  // at both ends trimmed. Always true.
  bool SerializeBody(const Kuvo::Platform::DomNode& body, std::string& out);

  // Writes one node and its subtree into the writer (appending to what is
  // there). True; nodes of types that are not written count as done.
  bool Serialize(const Kuvo::Platform::DomNode& node);

 private:
  // A text, CDATA section or comment (other node types write nothing).
  void SerializeLeaf(const Kuvo::Platform::DomNode& node);
  // Writes the element's start tag, attributes and, for script and
  // noscript, their content. True when its children are to be visited next
  // (the caller then ends it); false when it was skipped or is already
  // ended. `*selfClosing` tells how it is to be ended.
  bool StartElement(const Kuvo::Platform::DomNode& element, bool* selfClosing);
  // Ends the innermost element: " />" when self-closing, else an end tag.
  void EndElement(bool selfClosing);
  // Whether an element of this lower-case name is left out with its subtree.
  bool IsSkipped(const std::string& lowerName) const;
  // The element's attributes, then its inline style as "style".
  void WriteAttributes(const Kuvo::Platform::DomNode& element, const std::string& name);
  // Whether an attribute of the element written as `name` is written.
  static bool IsWritten(const std::string& name, const std::string& attrName, bool specified);

  log4cplus::Logger logger;
  XMLWriterStrImpl writer;
  bool stripScripts;
  bool stripComments;
};

#endif
