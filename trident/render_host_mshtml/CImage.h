// CImage: a frame's snapshot, the platform's top-down blue-green-red bitmap,
// with the accessors through which a ViewHolder hands it to the response
// thread as an image view. Written on the main thread before the hand-over,
// only read afterwards.
#ifndef KUVO_MSHTML_CIMAGE_H
#define KUVO_MSHTML_CIMAGE_H

#include <cstddef>

#include <boost/gil/typedefs.hpp>

#include "Bitmap.h"
#include "ViewHolder.h"

class CImage {
 public:
  int width() const { return bitmap.Width(); }
  int height() const { return bitmap.Height(); }
  const unsigned char* constBits() const { return bitmap.Pixels(); }
  std::ptrdiff_t bytesPerLine() const { return static_cast<std::ptrdiff_t>(bitmap.Stride()); }

  Kuvo::Platform::Bitmap bitmap;
};

typedef Kuvo::Browser::ViewHolder<CImage, boost::gil::bgr8c_view_t> CViewHolder;

#endif
