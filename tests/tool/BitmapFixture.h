// Test support for the output classes: small 24-bit bitmap files as the
// hosts send them.
#ifndef KUVO_TESTS_TOOL_BITMAPFIXTURE_H
#define KUVO_TESTS_TOOL_BITMAPFIXTURE_H

#include <cstdint>
#include <string>

namespace Kuvo {
namespace Client {

inline void Put16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}
inline void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}

// A 24-bit bottom-up bitmap file: pixel (x, y), y from the top, has red x*40,
// green y*50, blue 200.
inline std::string MakeBitmap(int width, int height) {
  const std::size_t row = (3 * width + 3) & ~3;
  std::string bytes(54 + row * height, '\0');
  bytes[0] = 'B';
  bytes[1] = 'M';
  Put32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
  Put32(bytes, 10, 54);
  Put32(bytes, 14, 40);
  Put32(bytes, 18, width);
  Put32(bytes, 22, height);
  Put16(bytes, 26, 1);
  Put16(bytes, 28, 24);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t at = 54 + row * (height - 1 - y) + 3 * x;
      bytes[at] = static_cast<char>(200);
      bytes[at + 1] = static_cast<char>(y * 50);
      bytes[at + 2] = static_cast<char>(x * 40);
    }
  }
  return bytes;
}

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_TESTS_TOOL_BITMAPFIXTURE_H
