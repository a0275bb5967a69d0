// Test support: an image with the interface the kernel's ViewHolder reads
// (the QImage one): three bytes per pixel, rows padded to a wider stride.
#ifndef KUVO_TESTS_TESTIMAGE_H
#define KUVO_TESTS_TESTIMAGE_H

#include <vector>

namespace Kuvo {
namespace Testing {

struct TestImage {
  // Pixel (x, y) holds the bytes (x, y, 200); padding bytes are 0xEE.
  TestImage(int width, int height, int stride) : w(width), h(height), s(stride), bits(stride * height, 0xEE) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned char* pixel = &bits[y * stride + 3 * x];
        pixel[0] = static_cast<unsigned char>(x);
        pixel[1] = static_cast<unsigned char>(y);
        pixel[2] = 200;
      }
    }
  }
  int width() const { return w; }
  int height() const { return h; }
  int bytesPerLine() const { return s; }
  const unsigned char* constBits() const { return bits.data(); }

  int w, h, s;
  std::vector<unsigned char> bits;
};

}  // namespace Testing
}  // namespace Kuvo

#endif
