// Kuvo::Platform::Bitmap: a device-independent bitmap as the platform paints
// pages into it: 24 bits per pixel in blue-green-red order, rows top-down,
// each row padded with zero bytes to a multiple of 4.
//
// FromPng fills it from a PNG image (the browser's page capture), decoding
// row by row with libspng into the padded rows. Stateless between calls.
#ifndef KUVO_PLATFORM_BITMAP_H
#define KUVO_PLATFORM_BITMAP_H

#include <cstddef>
#include <string>
#include <vector>

namespace Kuvo {
namespace Platform {

class Bitmap {
 public:
  // The largest side FromPng accepts, and the largest pixel count, so that
  // a forged or absurd image cannot make it allocate without bound.
  static constexpr std::size_t kMaxSide = 1u << 20;
  static constexpr std::size_t kMaxPixels = std::size_t(1) << 31;

  int Width() const { return width_; }
  int Height() const { return height_; }
  std::size_t Stride() const { return stride_; }
  // The first byte of the top row; Height() rows of Stride() bytes.
  const unsigned char* Pixels() const { return pixels_.data(); }
  bool Empty() const { return width_ == 0 || height_ == 0; }

  static std::size_t StrideOf(int width) { return (3 * static_cast<std::size_t>(width) + 3) & ~std::size_t(3); }

  // Decodes `png` (any colour type and bit depth; alpha is dropped). On
  // failure returns false with the reason in `*error` and leaves `*out`
  // empty.
  static bool FromPng(const std::string& png, Bitmap* out, std::string* error);

 private:
  int width_ = 0;
  int height_ = 0;
  std::size_t stride_ = 0;
  std::vector<unsigned char> pixels_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
