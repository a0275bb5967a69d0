#include "RegionReader.h"

#include <charconv>
#include <climits>
#include <memory>

#include <gumbo.h>

#include <QString>
#include <QXmlStreamReader>

namespace Kuvo {
namespace Client {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Parses "top,right,bottom,left": four integers, white space allowed around
// each.
bool ParseRegion(const std::string& text, Region& region) {
  long long values[4];
  std::size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    const std::size_t end = k < 3 ? text.find(',', at) : text.size();
    if (end == std::string::npos) {
      return false;
    }
    std::size_t first = at, last = end;
    while (first < last && IsSpace(text[first])) ++first;
    while (last > first && IsSpace(text[last - 1])) --last;
    if (first < last && text[first] == '+') ++first;
    const char* begin = text.data() + first;
    const char* stop = text.data() + last;
    const auto parsed = std::from_chars(begin, stop, values[k]);
    if (begin == stop || parsed.ec != std::errc() || parsed.ptr != stop) {
      return false;
    }
    at = end + 1;
  }
  region.top = values[0];
  region.right = values[1];
  region.bottom = values[2];
  region.left = values[3];
  return true;
}

void AddIfRegion(std::string tag, std::optional<std::string> id, const std::string& value,
                 std::vector<Region>& regions) {
  Region region;
  if (ParseRegion(value, region)) {
    region.tag = std::move(tag);
    region.id = std::move(id);
    regions.push_back(std::move(region));
  }
}

// The element's name in lower case; gumbo names only the tags it knows.
std::string HtmlTagName(const GumboElement& element) {
  std::string name;
  if (element.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(element.tag);
  } else {
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    name.assign(piece.data != nullptr ? piece.data : "", piece.length);
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::vector<Region> FindInHtml(const std::string& markup) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // parse errors are not wanted; keeping them costs memory
  const auto destroy = [&options](GumboOutput* output) { gumbo_destroy_output(&options, output); };
  const std::unique_ptr<GumboOutput, decltype(destroy)> output(
      gumbo_parse_with_options(&options, markup.data(), markup.size()), destroy);

  std::vector<Region> regions;
  // Depth first, in document order, with a stack of our own: pages nest
  // elements deeper than a thread's stack would take recursion.
  std::vector<const GumboNode*> pending{output->document};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& element = node->v.element;
      if (const GumboAttribute* region = gumbo_get_attribute(&element.attributes, "region")) {
        const GumboAttribute* id = gumbo_get_attribute(&element.attributes, "id");
        AddIfRegion(HtmlTagName(element), id ? std::optional<std::string>(id->value) : std::nullopt, region->value,
                    regions);
      }
      // gumbo parses as a browser with scripts off would; the documents
      // were written with scripts on, where noscript holds only text.
      if (element.tag != GUMBO_TAG_NOSCRIPT) {
        children = &element.children;
      }
    }
    for (unsigned int i = children ? children->length : 0; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  return regions;
}

std::vector<Region> FindInXml(const std::string& markup) {
  std::vector<Region> regions;
  if (markup.size() > static_cast<std::size_t>(INT_MAX)) {
    return regions;  // more than a QString holds
  }
  // From UTF-8 text, as the document is saved: an encoding declaration in
  // it is ignored.
  QXmlStreamReader reader(QString::fromUtf8(markup.data(), static_cast<int>(markup.size())));
  // Prefixes are kept as written, and an undeclared one is no error.
  reader.setNamespaceProcessing(false);
  while (!reader.atEnd()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) {
      continue;
    }
    std::optional<std::string> id, region;
    for (const QXmlStreamAttribute& attribute : reader.attributes()) {
      const QStringRef name = attribute.qualifiedName();
      if (name == QLatin1String("id")) {
        id = attribute.value().toString().toStdString();
      } else if (name == QLatin1String("region")) {
        region = attribute.value().toString().toStdString();
      }
    }
    if (region) {
      AddIfRegion(reader.qualifiedName().toString().toStdString(), std::move(id), *region, regions);
    }
  }
  return regions;
}

}  // namespace

std::vector<Region> RegionReader::Find(const std::string& markup, bool xml) {
  return xml ? FindInXml(markup) : FindInHtml(markup);
}

}  // namespace Client
}  // namespace Kuvo
