// The region rules over measured element boxes.
#include "CoordinateRegions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Kuvo::Platform::ElementBox;
using Kuvo::Platform::ElementBoxes;

// Builds a box that passes every eligibility rule the cases below test: block display, a parent
// and an offset parent. Each case then changes only the field it is about.
ElementBox Box(const char* tag, double left, double top, long width, long height) {
  ElementBox box;
  box.tagName = tag;
  box.boxLeft = left;
  box.boxTop = top;
  box.offsetWidth = width;
  box.offsetHeight = height;
  box.computedDisplay = "block";
  box.hasParentElement = true;
  box.hasOffsetParent = true;
  return box;
}

TEST(CoordinateRegionsTest, EligibleElementsGetTopRightBottomLeft) {
  struct Case {
    const char* name;
    ElementBox box;
    const char* region;  // null: none
  };
  // Each variant starts from an eligible box and breaks one rule, except shownInline, which copies
  // the computed none and then sets an inline display over it.
  ElementBox hiddenInline = Box("div", 20, 10, 90, 50);
  hiddenInline.inlineDisplay = "none";
  ElementBox hiddenComputed = Box("div", 20, 10, 90, 50);
  hiddenComputed.computedDisplay = "none";
  ElementBox shownInline = hiddenComputed;
  shownInline.inlineDisplay = "block";  // the inline display wins
  ElementBox noOffsetParent = Box("span", 20, 10, 90, 50);
  noOffsetParent.hasOffsetParent = false;
  // Expected regions read top,right,bottom,left. Box(20, 10, 90, 50) gives top 10, right
  // 20+90=110, bottom 10+50=60 and left 20. The fractional case rounds 19.6 to 20 and 10.4 to 10,
  // so it yields the same string.
  const Case cases[] = {
      {"a box", Box("DIV", 20, 10, 90, 50), "10,110,60,20"},
      {"fractions round", Box("p", 19.6, 10.4, 90, 50), "10,110,60,20"},
      {"zero size", Box("div", 20, 10, 0, 0), nullptr},
      {"zero height", Box("div", 20, 10, 90, 0), nullptr},
      {"br", Box("BR", 20, 10, 1, 18), nullptr},
      {"script", Box("script", 20, 10, 5, 5), nullptr},
      {"hidden inline", hiddenInline, nullptr},
      {"hidden computed", hiddenComputed, nullptr},
      {"shown inline over a computed none", shownInline, "10,110,60,20"},
      {"no offset parent", noOffsetParent, nullptr},
      {"negative left", Box("div", -5, 10, 90, 50), nullptr},
      {"negative top", Box("div", 20, -1, 90, 50), nullptr},
      {"at the origin", Box("div", 0, 0, 90, 50), "0,90,50,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElementBoxes boxes;
    boxes.elements.push_back(c.box);
    // Each case measures a single element, so any change it produces must name index 0.
    const auto changes = CoordinateRegions::Compute(boxes);
    if (c.region == nullptr) {
      EXPECT_TRUE(changes.empty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].element, 0u);
    EXPECT_EQ(changes[0].name, "region");
    EXPECT_EQ(changes[0].value, c.region);
  }
}

// The document's scroll offset (the root's, else the body's) minus the
// root's border moves every box; indexes follow the measured elements.
TEST(CoordinateRegionsTest, TheDocumentsScrollAndBorderMoveTheBoxes) {
  ElementBoxes boxes;
  boxes.bodyScrollTop = 100;  // the root's is 0, so the body's counts
  boxes.rootScrollLeft = 30;
  boxes.bodyScrollLeft = 999;  // the root's is not 0, so it counts
  boxes.rootClientLeft = 2;
  boxes.rootClientTop = 3;
  // Only the div counts: left 20+30-2=48, top 10+100-3=107, right 48+90=138, bottom 107+50=157.
  // The br is never eligible, and the last box still lies left of and above the origin after the
  // shift, so neither gets a change. The div keeps its index 1.
  boxes.elements = {Box("br", 0, 0, 1, 1), Box("div", 20, 10, 90, 50), Box("div", -100, -200, 10, 10)};
  const auto changes = CoordinateRegions::Compute(boxes);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].element, 1u);
  EXPECT_EQ(changes[0].value, "107,138,157,48");
}

}  // namespace
