// CoordinateRegions: the "region" attributes of a document's elements, from
// their measures (one read of the page, Document::MeasureElements), for the
// `coordinate` option.
//
// A region is "top,right,bottom,left" in document pixels: the element's
// client box moved by the document's scroll offset (the root element's, or
// the body's when the root's is 0) minus the root element's border. No
// region is given to link, style, script, noscript and br elements, to
// elements without width and height, without parent or offset parent, or
// displayed "none" (inline, else computed), nor to boxes that are empty,
// all zero or reach a negative coordinate.
//
// Stateless; any thread.
#ifndef KUVO_MSHTML_COORDINATEREGIONS_H
#define KUVO_MSHTML_COORDINATEREGIONS_H

#include <vector>

#include "ElementBoxes.h"

class CoordinateRegions {
 public:
  static constexpr const char* kAttribute = "region";

  // The attributes to set, in document order.
  static std::vector<Kuvo::Platform::AttributeChange> Compute(const Kuvo::Platform::ElementBoxes& boxes);

 private:
  static bool Eligible(const Kuvo::Platform::ElementBox& box);
};

#endif
