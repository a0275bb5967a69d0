// Kuvo::Browser::ViewHolder<Image, View>: hands an engine's snapshot image to
// a response thread without copying it, and derives the Boost.GIL view that
// the result record is written from.
//
// `Image` offers width(), height(), constBits() and bytesPerLine() (the
// QImage interface), with three 8-bit channels per pixel in the order of
// `View`'s pixel type. The row stride may exceed three times the width.
// An empty holder gives the empty view (0 x 0, no pixels): no snapshot.
// A holder with a `printed` file answers that file in the snapshot's place.
#ifndef KUVO_KERNEL_VIEWHOLDER_H
#define KUVO_KERNEL_VIEWHOLDER_H

#include <memory>

#include <boost/gil/image_view_factory.hpp>
#include <boost/shared_ptr.hpp>

#include "AnswerFile.h"

namespace Kuvo {
namespace Browser {

template <class Image, class View>
struct ViewHolder {
  View GetView() const {
    if (!image || image->width() <= 0 || image->height() <= 0) {
      return View();
    }
    typedef typename View::value_type Pixel;
    return boost::gil::interleaved_view(image->width(), image->height(),
                                        reinterpret_cast<const Pixel*>(image->constBits()),
                                        image->bytesPerLine());
  }

  boost::shared_ptr<Image> image;
  // A printed page (the PDF marker and the file), closed and complete.
  std::shared_ptr<AnswerFile> printed;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
