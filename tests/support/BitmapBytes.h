// Test support: reading fields and pixels of a 24-bit bitmap file.
#ifndef KUVO_TESTS_BITMAPBYTES_H
#define KUVO_TESTS_BITMAPBYTES_H

#include <cstdint>
#include <string>

namespace Kuvo {
namespace Testing {

// The little-endian 32-bit integer at `offset`.
inline std::uint32_t At32(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// The red, green and blue bytes of pixel (x, y) (y counted from the top) of
// a bottom-up 24-bit bitmap file.
inline std::string Pixel(const std::string& bitmap, int x, int y) {
  const int width = static_cast<int>(At32(bitmap, 18));
  const int height = static_cast<int>(At32(bitmap, 22));
  const std::size_t row = (3 * width + 3) & ~3;
  const std::size_t at = 54 + row * (height - 1 - y) + 3 * x;
  return std::string{bitmap[at + 2], bitmap[at + 1], bitmap[at]};
}

}  // namespace Testing
}  // namespace Kuvo

#endif
