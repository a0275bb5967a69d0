/*
 * Checks that BitmapWriter turns a Boost.GIL view into a 24-bit bitmap file with a 54-byte header
 * and rows stored bottom first in blue-green-red order, each padded with zeros. Write runs the
 * writer and copies exactly the reported number of bytes into a string. RgbPixels builds pixel
 * data whose bytes hold each pixel's own coordinates, so a misplaced pixel shows up as a wrong
 * value. The second test checks that RGB and BGR views of the same colours give identical files.
 */
#include "BitmapWriter.h"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/gil/image_view_factory.hpp>
#include <gtest/gtest.h>

#include "BitmapBytes.h"

namespace Kuvo {
namespace Browser {
namespace {

using Testing::At16;
using Testing::At32;

template <class View>
std::string Write(const View& view) {
  unsigned long length = 0;
  // The writer is called with the address of length and returns the buffer; the string copy below
  // uses length as the byte count.
  const boost::shared_array<char> bitmap = BitmapWriter<View>(view)(&length);
  return std::string(bitmap.get(), length);
}

// Pixel (x, y) has the colour (x, y, 200) in red-green-blue order.
std::vector<unsigned char> RgbPixels(int width, int height) {
  std::vector<unsigned char> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // x and y are cast to unsigned char, so they stay exact only while both are below 256; every
      // test size here is far smaller.
      pixels.insert(pixels.end(), {static_cast<unsigned char>(x), static_cast<unsigned char>(y), 200});
    }
  }
  return pixels;
}

TEST(BitmapWriterTest, LayoutForSeveralSizes) {
  struct Case {
    int width, height;
    // rowBytes is 3 * width rounded up to a multiple of 4: width 1 gives 3 -> 4, width 5 gives 15
    // -> 16, width 4 gives exactly 12.
    std::size_t rowBytes;
  } const cases[] = {{1, 1, 4}, {4, 1, 12}, {2, 2, 8}, {5, 3, 16}, {3, 2, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<unsigned char> rgb = RgbPixels(c.width, c.height);
    const auto view = boost::gil::interleaved_view(
        c.width, c.height, reinterpret_cast<const boost::gil::rgb8_pixel_t*>(rgb.data()), 3 * c.width);
    const std::string bitmap = Write(view);

    // For example, 5 x 3 gives 16 * 3 + 54 = 102 bytes.
    const std::size_t size = c.rowBytes * c.height + 54;
    ASSERT_EQ(bitmap.size(), size);
    EXPECT_EQ(bitmap.substr(0, 2), "BM");
    // In order: file size, reserved, pixel offset, info header size, width, height, planes and
    // bits per pixel (16-bit), then compression, image size, two resolutions and two colour
    // counts, all expected to be zero.
    const std::uint32_t header[] = {At32(bitmap, 2),  At32(bitmap, 6),  At32(bitmap, 10), At32(bitmap, 14),
                                    At32(bitmap, 18), At32(bitmap, 22), At16(bitmap, 26), At16(bitmap, 28),
                                    At32(bitmap, 30), At32(bitmap, 34), At32(bitmap, 38), At32(bitmap, 42),
                                    At32(bitmap, 46), At32(bitmap, 50)};
    const std::uint32_t expected[] = {static_cast<std::uint32_t>(size), 0, 54, 40,
                                      static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height),
                                      1, 24, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint32_t>(std::begin(header), std::end(header)),
              std::vector<std::uint32_t>(std::begin(expected), std::end(expected)));

    // Bottom row first, blue-green-red, zero padding.
    for (int row = 0; row < c.height; ++row) {
      // File row 0 holds the image's bottom row, y = height - 1.
      const int y = c.height - 1 - row;
      for (int x = 0; x < c.width; ++x) {
        // For example, 5 x 3 with file row 1 and x = 2 gives 54 + 16 + 6 = 76.
        const std::size_t at = 54 + row * c.rowBytes + 3 * x;
        EXPECT_EQ(static_cast<unsigned char>(bitmap[at]), 200);
        EXPECT_EQ(static_cast<unsigned char>(bitmap[at + 1]), y);
        EXPECT_EQ(static_cast<unsigned char>(bitmap[at + 2]), x);
      }
      for (std::size_t pad = 3 * c.width; pad < c.rowBytes; ++pad) {
        EXPECT_EQ(bitmap[54 + row * c.rowBytes + pad], 0);
      }
    }
  }
}

TEST(BitmapWriterTest, BothPixelOrdersGiveTheSameFile) {
  // 2 x 2, top-left pure red, with rows padded in memory.
  const unsigned char rgb[] = {255, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 7, 8, 9, 0, 0};
  const unsigned char bgr[] = {0, 0, 255, 3, 2, 1, 0, 0, 6, 5, 4, 9, 8, 7, 0, 0};
  const std::string fromRgb = Write(boost::gil::interleaved_view(
      2, 2, reinterpret_cast<const boost::gil::rgb8_pixel_t*>(rgb), 8));
  const std::string fromBgr = Write(boost::gil::interleaved_view(
      2, 2, reinterpret_cast<const boost::gil::bgr8_pixel_t*>(bgr), 8));
  EXPECT_EQ(fromRgb, fromBgr);
  const std::size_t rowBytes = 8;
  // The top-left pixel lands in the last file row, at 54 + 8, written as blue 0, green 0, red 255.
  EXPECT_EQ(fromRgb.substr(54 + rowBytes, 3), std::string("\0\0\xff", 3));
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
