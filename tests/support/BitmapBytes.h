// Test support: little-endian fields of binary records, and the pixels of
// a 24-bit bitmap file.
#ifndef KUVO_TESTS_BITMAPBYTES_H
#define KUVO_TESTS_BITMAPBYTES_H

#include <cstdint>
#include <string>

namespace Kuvo {
namespace Testing {

// The little-endian 32-bit integer at `offset`; throws std::out_of_range
// when the bytes end before it.
inline std::uint32_t At32(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
  }
  return value;
}

// The little-endian 16-bit integer at `offset`; throws as At32.
inline std::uint16_t At16(const std::string& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(offset)) |
                                    static_cast<unsigned char>(bytes.at(offset + 1)) << 8);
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
