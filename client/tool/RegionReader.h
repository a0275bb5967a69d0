// Kuvo::Client::RegionReader: the elements of a document text that carry a
// region="top,right,bottom,left" attribute (set by the hosts on the
// elements they measured), in document order.
//
// HTML is parsed as a browser parses it (libgumbo): attribute names are
// case-insensitive, values may be quoted either way or not at all, every
// named and numeric character reference in them is decoded, and comments
// and the text of script, style, textarea, title and the other raw-text
// elements are no markup. What a noscript in the body holds counts as text
// too, as in the browsers that wrote the document with scripts on (gumbo
// parses as a browser with scripts off, so elements in a noscript in the
// head still end up in the body).
// Markup cut off inside a tag yields what came before it. Tag names are
// reported in lower case.
//
// XML is read with Qt's stream reader, namespaces left unprocessed: names
// keep their case and prefix ("svg:rect"), CDATA sections are text, and
// reading stops at the first well-formedness error, keeping the elements
// before it. XML texts of 2 GiB or more yield nothing.
//
// The region's value is four integers separated by commas, white space and
// a leading '+' allowed around each; elements whose region is anything else
// are left out. The first of repeated attributes counts.
//
// Thread safety: a pure function.
#ifndef KUVO_CLIENT_TOOL_REGIONREADER_H
#define KUVO_CLIENT_TOOL_REGIONREADER_H

#include <optional>
#include <string>
#include <vector>

namespace Kuvo {
namespace Client {

// One element carrying a region attribute.
struct Region {
  std::string tag;
  std::optional<std::string> id;  // decoded; null without an id attribute
  long long top = 0, right = 0, bottom = 0, left = 0;
};

class RegionReader {
 public:
  static std::vector<Region> Find(const std::string& markup, bool xml);
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_TOOL_REGIONREADER_H
