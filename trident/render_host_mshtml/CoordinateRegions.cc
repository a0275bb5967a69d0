/*
 * Turns one measurement of a page's elements into "region" attribute changes. Compute derives one
 * offset for the whole document and filters each element through Eligible. It then shifts each
 * element's rounded box by that offset and keeps only the boxes that pass the range checks.
 */
#include "CoordinateRegions.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>

using Kuvo::Platform::AttributeChange;
using Kuvo::Platform::ElementBox;
using Kuvo::Platform::ElementBoxes;

namespace {

// The page reports CSS pixels with fractions; regions are whole pixels.
std::int32_t Whole(double value) { return static_cast<std::int32_t>(std::lround(value)); }

}  // namespace

bool CoordinateRegions::Eligible(const ElementBox& box) {
  const std::string tag = boost::algorithm::to_lower_copy(box.tagName);
  if (tag == "link" || tag == "style" || tag == "script" || tag == "noscript" || tag == "br") {
    return false;
  }
  // Only when both sides are zero or less. A box with width but zero height passes here and is
  // dropped later by the empty-box check.
  if (box.offsetWidth <= 0 && box.offsetHeight <= 0) {
    return false;
  }
  const std::string& display = box.inlineDisplay.empty() ? box.computedDisplay : box.inlineDisplay;
  return box.hasParentElement && box.hasOffsetParent && display != "none";
}

std::vector<AttributeChange> CoordinateRegions::Compute(const ElementBoxes& boxes) {
  // Example: root scroll 0, body scroll 120.4 and root border 2 give scrollY 120 and dy 118, so a
  // box at 10.6 starts at top 129.
  const std::int32_t scrollX = Whole(boxes.rootScrollLeft != 0 ? boxes.rootScrollLeft : boxes.bodyScrollLeft);
  const std::int32_t scrollY = Whole(boxes.rootScrollTop != 0 ? boxes.rootScrollTop : boxes.bodyScrollTop);
  const std::int32_t dx = scrollX - static_cast<std::int32_t>(boxes.rootClientLeft);
  const std::int32_t dy = scrollY - static_cast<std::int32_t>(boxes.rootClientTop);
  std::vector<AttributeChange> changes;
  for (std::size_t i = 0; i < boxes.elements.size(); ++i) {
    const ElementBox& box = boxes.elements[i];
    if (!Eligible(box)) {
      continue;
    }
    const std::int32_t left = Whole(box.boxLeft) + dx;
    const std::int32_t top = Whole(box.boxTop) + dy;
    const std::int32_t right = left + static_cast<std::int32_t>(box.offsetWidth);
    const std::int32_t bottom = top + static_cast<std::int32_t>(box.offsetHeight);
    // The sum is taken in 64 bits so four large coordinates cannot overflow it.
    if (static_cast<std::int64_t>(left) + top + right + bottom == 0 || top == bottom || left == right || top < 0 ||
        right < 0 || bottom < 0 || left < 0) {
      continue;
    }
    char value[64];
    std::snprintf(value, sizeof value, "%ld,%ld,%ld,%ld", static_cast<long>(top), static_cast<long>(right),
                  static_cast<long>(bottom), static_cast<long>(left));
    // The change names the element by its index in the measured list.
    changes.push_back(AttributeChange{i, kAttribute, value});
  }
  return changes;
}
