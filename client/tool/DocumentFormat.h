// Kuvo::Client::DocumentFormat: whether the document text of an answer is
// XML or HTML. It decides the saved file's extension and how its regions
// are read.
//
// IsXml is true only without a bitmap (the hosts take no snapshot of XML
// documents), and only when, after white space, a byte-order mark and
// comments, the text starts with "<?xml", or with a root element other than
// html, head or body (a body serialization starts with <body>) and no HTML
// doctype.
//
// Thread safety: a pure function.
#ifndef KUVO_CLIENT_TOOL_DOCUMENTFORMAT_H
#define KUVO_CLIENT_TOOL_DOCUMENTFORMAT_H

#include <string>

namespace Kuvo {
namespace Client {

class DocumentFormat {
 public:
  static bool IsXml(const std::string& content, bool hasBitmap);
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_TOOL_DOCUMENTFORMAT_H
