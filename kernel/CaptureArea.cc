/*
 * Validates the capture options once into a CaptureArea and later turns them, with the page's
 * laid-out size, into the rectangle to capture. Make checks the options in a fixed order and
 * stores them only when all pass. Area picks the clip, then the selected element, then the
 * viewport or the whole page, and cuts the choice to the page.
 */
#include "CaptureArea.h"

#include <algorithm>

namespace Kuvo {
namespace Browser {

namespace {

// A whole number of 0..limit with nothing around it.
bool ParseNumber(const std::string& text, long limit, long* out) {
  // At most nine digits keep std::stol far inside the range of long; signs and spaces are refused.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = std::stol(text);
  if (value > limit) return false;
  *out = value;
  return true;
}

}  // namespace

bool CaptureArea::ParseClip(const std::string& text, Box* out) {
  long values[4];
  std::string::size_type start = 0;
  for (int i = 0; i < 4; ++i) {
    // The first three fields end at a comma and the fourth runs to the end, so a fifth field fails
    // as part of the fourth: "10,20,300,400" gives x 10, y 20, 300x400.
    const std::string::size_type comma = i < 3 ? text.find(',', start) : text.size();
    if (comma == std::string::npos) return false;
    if (!ParseNumber(text.substr(start, comma - start), 100000000, &values[i])) return false;
    start = comma + 1;
  }
  if (values[2] < 1 || values[3] < 1) return false;
  *out = Box{values[0], values[1], values[2], values[3]};
  return true;
}

bool CaptureArea::Make(const std::string& viewport, bool fullPage, const std::string& clip,
                       const std::string& selector, int scale, CaptureArea* out, std::string* why) {
  CaptureArea area;
  std::string problem;
  ViewportSize size;
  Box box;
  // Only the first problem is reported, in the order viewport, clip, clip with selector, scale.
  if (!viewport.empty() && !ViewportSize::Parse(viewport, &size)) {
    problem = std::string(Option::Viewport::Key()) + ": not WIDTHxHEIGHT with sides of 1 to " +
              std::to_string(ViewportSize::kMaxSide);
  } else if (!clip.empty() && !ParseClip(clip, &box)) {
    problem = std::string(Option::Clip::Key()) + ": not x,y,width,height in whole pixels";
  } else if (!clip.empty() && !selector.empty()) {
    problem = std::string(Option::Clip::Key()) + ": not with selector";
  } else if (scale < 1 || scale > kMaxScale) {
    problem = std::string(Option::Scale::Key()) + ": not 1 to " + std::to_string(kMaxScale);
  }
  if (!problem.empty()) {
    if (why != nullptr) *why = problem;
    return false;
  }
  if (!viewport.empty()) area.viewport_ = size;
  area.fullPage_ = fullPage;
  if (!clip.empty()) area.clip_ = box;
  area.selector_ = selector;
  area.scale_ = scale;
  *out = area;
  return true;
}

bool CaptureArea::WholePage() const { return fullPage_ && !clip_ && selector_.empty() && scale_ == 1; }

std::optional<CaptureArea::Box> CaptureArea::Area(long pageWidth, long pageHeight, const ViewportSize& viewport,
                                                  const std::optional<Box>& element, std::string* why) const {
  Box wanted{0, 0, pageWidth, pageHeight};
  const char* option = Option::FullPage::Key();
  if (clip_) {
    wanted = *clip_;
    option = Option::Clip::Key();
  } else if (!selector_.empty()) {
    option = Option::Selector::Key();
    if (!element) {
      if (why != nullptr) *why = std::string(option) + ": no element matches";
      return std::nullopt;
    }
    wanted = *element;
  } else if (!fullPage_) {
    wanted = Box{0, 0, viewport.width, viewport.height};
  }
  // Cut to the page; the viewport's area counts as page even where the
  // page is shorter.
  const long left = std::max(0L, wanted.x);
  const long top = std::max(0L, wanted.y);
  // Without full_page the right and bottom limits grow to the viewport. Example: an 800x500 page
  // in a 1024x768 viewport with full_page=0 gives 1024x768, not 800x500.
  const long right = std::min(wanted.x + wanted.width, std::max<long>(pageWidth, fullPage_ ? 0 : viewport.width));
  const long bottom = std::min(wanted.y + wanted.height, std::max<long>(pageHeight, fullPage_ ? 0 : viewport.height));
  const Box cut{left, top, right - left, bottom - top};
  // A clip or element box that starts past the page edge gives zero or negative sides here.
  if (cut.width < 1 || cut.height < 1) {
    if (why != nullptr) *why = std::string(option) + ": the area is outside the page";
    return std::nullopt;
  }
  return cut;
}

}  // namespace Browser
}  // namespace Kuvo
