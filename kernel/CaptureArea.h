// Kuvo::Browser::CaptureArea: what a request's snapshot shows, from its
// options `viewport`, `full_page`, `clip`, `selector` and `scale`:
//   - by default the whole page, as laid out at the viewport's width;
//   - full_page=0: the viewport's area at the top of the page;
//   - clip=x,y,w,h: that rectangle of the page (page coordinates);
//   - selector=CSS: the box of the first element that matches;
// each cut to the page; `scale` (1 to 3) multiplies the snapshot's sides.
// `clip` and `selector` exclude each other. An area that is empty once cut
// to the page, or a selector that matches no element with a box, is an
// error of the request.
#ifndef KUVO_KERNEL_CAPTUREAREA_H
#define KUVO_KERNEL_CAPTUREAREA_H

#include <optional>
#include <string>

#include "Configurator.h"
#include "Option.h"

namespace Kuvo {
namespace Browser {

class CaptureArea {
 public:
  // A rectangle in CSS pixels.
  struct Box {
    long x = 0;
    long y = 0;
    long width = 0;
    long height = 0;
  };

  static constexpr int kMaxScale = 3;

  // The capture options of `record`, an option record of either program;
  // false, with the option at fault and why in `*why`, for a value that
  // does not parse or options that exclude each other.
  template <class Record>
  static bool Of(const Record& record, CaptureArea* out, std::string* why) {
    return Make(Option::Get<Option::Viewport>(record), Option::Get<Option::FullPage>(record),
                Option::Get<Option::Clip>(record), Option::Get<Option::Selector>(record),
                Option::Get<Option::Scale>(record), out, why);
  }
  static bool Make(const std::string& viewport, bool fullPage, const std::string& clip, const std::string& selector,
                   int scale, CaptureArea* out, std::string* why);

  // "x,y,width,height": whole numbers, x and y from 0, width and height
  // from 1; false for anything else.
  static bool ParseClip(const std::string& text, Box* out);

  // The request's viewport, when it names one.
  const std::optional<ViewportSize>& Viewport() const { return viewport_; }
  // The selector whose element is shown (empty: none).
  const std::string& Selector() const { return selector_; }
  int Scale() const { return scale_; }
  // Whether the snapshot is the viewport's area, the page laid out in the
  // viewport (full_page=0 without clip or selector).
  bool OnlyViewport() const { return !fullPage_ && !clip_ && selector_.empty(); }
  // Whether the snapshot is the whole page as before: no area option and
  // scale 1.
  bool WholePage() const;

  // The area of a page of `pageWidth` x `pageHeight` laid out in a
  // `viewport`, given the selected element's box (for a selector); nullopt
  // when it is empty once cut to the page, with why in `*why`.
  std::optional<Box> Area(long pageWidth, long pageHeight, const ViewportSize& viewport,
                          const std::optional<Box>& element, std::string* why) const;

 private:
  std::optional<ViewportSize> viewport_;
  bool fullPage_ = true;
  std::optional<Box> clip_;
  std::string selector_;
  int scale_ = 1;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
