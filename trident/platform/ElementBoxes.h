// Kuvo::Platform::ElementBoxes: the measures of a document and of every
// element below its body, in document order (the order of the body's
// getElementsByTagName("*")), read in one call (Document::MeasureElements);
// and AttributeChange, an attribute to set on one of those elements by the
// same index (Document::SetAttributes).
//
// Plain data; safe to use on any thread once built.
#ifndef KUVO_PLATFORM_ELEMENTBOXES_H
#define KUVO_PLATFORM_ELEMENTBOXES_H

#include <cstddef>
#include <string>
#include <vector>

namespace Kuvo {
namespace Platform {

struct ElementBox {
  std::string tagName;
  long offsetWidth = 0;
  long offsetHeight = 0;
  // The inline style's display and the computed one ("" when unknown).
  std::string inlineDisplay;
  std::string computedDisplay;
  bool hasParentElement = false;
  bool hasOffsetParent = false;
  // The bounding client rectangle's left and top, in CSS pixels as the page
  // reports them (they may have fractions).
  double boxLeft = 0;
  double boxTop = 0;
};

struct ElementBoxes {
  double rootScrollLeft = 0;
  double rootScrollTop = 0;
  double bodyScrollLeft = 0;
  double bodyScrollTop = 0;
  long rootClientLeft = 0;
  long rootClientTop = 0;
  long bodyScrollWidth = 0;
  long bodyScrollHeight = 0;
  long rootScrollWidth = 0;
  long rootScrollHeight = 0;
  std::vector<ElementBox> elements;
};

struct AttributeChange {
  // Index into ElementBoxes::elements of the same document.
  std::size_t element = 0;
  // Case-sensitive, as the platform's setAttribute with flag 1 takes it.
  std::string name;
  std::string value;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
