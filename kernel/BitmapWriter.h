// Kuvo::Browser::BitmapWriter<View>: writes a Boost.GIL view of 8-bit
// three-channel pixels as a complete 24-bit bitmap file in memory.
//
// File layout (little-endian): the 14-byte file header "BM", size, 0, 0, 54;
// the 40-byte information header with width W, height H (positive: rows run
// bottom-up), 1 plane, 24 bits, no compression, all other fields 0; then H
// rows of R = (3W + 3) & ~3 bytes, bottom row first, each W pixels in
// blue-green-red order followed by zero padding. Red-green-blue views are
// reordered while writing; blue-green-red views are copied.
//
// The buffer is allocated once at its final size. Stateless between calls.
#ifndef KUVO_KERNEL_BITMAPWRITER_H
#define KUVO_KERNEL_BITMAPWRITER_H

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include <boost/gil/image_view_factory.hpp>
#include <boost/gil/typedefs.hpp>
#include <boost/shared_array.hpp>

#include "PixelOrder.h"

namespace Kuvo {
namespace Browser {

template <class View>
class BitmapWriter {
 public:
  static constexpr std::size_t kHeaderSize = 54;

  explicit BitmapWriter(const View& view) : view_(view) {}

  // Returns the bitmap file and stores its length in `*length`. Throws
  // std::length_error when the file would not fit the 32-bit size field.
  boost::shared_array<char> operator()(unsigned long* length) const {
    const std::size_t width = view_.width();
    const std::size_t height = view_.height();
    const std::size_t rowBytes = RowBytes(width);
    const std::uint64_t size = FileSize(width, height);
    if (size > kMaxFileSize) {
      throw std::length_error("Snapshot too large for a bitmap file");
    }
    boost::shared_array<char> bitmap(new char[size]);
    WriteHeader(bitmap.get(), width, height, static_cast<std::uint32_t>(size));
    char* row = bitmap.get() + kHeaderSize;
    for (std::size_t y = height; y-- > 0; row += rowBytes) {
      WritePixels(view_.row_begin(y), width, row);
      std::memset(row + 3 * width, 0, rowBytes - 3 * width);
    }
    *length = static_cast<unsigned long>(size);
    return bitmap;
  }

  static std::size_t RowBytes(std::size_t width) { return (3 * width + 3) & ~std::size_t(3); }

  // The length of the bitmap file of a `width` x `height` view; files over
  // kMaxFileSize cannot be written (the header's size field has 32 bits).
  static std::uint64_t FileSize(std::size_t width, std::size_t height) {
    return std::uint64_t(RowBytes(width)) * height + kHeaderSize;
  }
  static constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFu;

 private:
  static void Put32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  }

  static void Put16(char* at, std::uint16_t value) {
    at[0] = static_cast<char>(value & 0xFF);
    at[1] = static_cast<char>(value >> 8);
  }

  static void WriteHeader(char* out, std::size_t width, std::size_t height, std::uint32_t size) {
    std::memset(out, 0, kHeaderSize);
    out[0] = 'B';
    out[1] = 'M';
    Put32(out + 2, size);
    Put32(out + 10, kHeaderSize);
    Put32(out + 14, 40);
    Put32(out + 18, static_cast<std::uint32_t>(width));
    Put32(out + 22, static_cast<std::uint32_t>(height));
    Put16(out + 26, 1);
    Put16(out + 28, 24);
  }

  template <class Iterator>
  static void WritePixels(Iterator pixel, std::size_t width, char* out) {
    typedef typename View::value_type Pixel;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(&*pixel);
    unsigned char* to = reinterpret_cast<unsigned char*>(out);
    if constexpr (std::is_same<Pixel, boost::gil::bgr8_pixel_t>::value) {
      std::memcpy(to, in, 3 * width);
    } else {
      static_assert(std::is_same<Pixel, boost::gil::rgb8_pixel_t>::value, "8-bit RGB or BGR pixels only");
      SwapRedAndBlue(in, to, width);
    }
  }

  View view_;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
