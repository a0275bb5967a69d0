/*
 * Checks the snapshot path from pixels to packed bytes and back. BitmapWriter turns an RGB view
 * into a bitmap file, Compressor packs it and appends a little-endian length trailer, and
 * SnapshotReader unpacks and checks it. The tests round-trip synthetic pages, check the
 * compression level and the trailer, pass pages with repeating rows to a strict reference decoder,
 * bound the packed size of random noise, and feed the reader malformed inputs that must each throw
 * SnapshotReader::Error with a specific message.
 */
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/gil/image_view_factory.hpp>
#include <gtest/gtest.h>

#include "BitmapBytes.h"
#include "BitmapWriter.h"
#include "ReferenceDecoder.h"
#include "Compressor.h"
#include "SnapshotReader.h"

namespace Kuvo {
namespace Browser {
namespace {

// A bitmap file of a white page of `width` x `height` with a coloured band.
std::string PageBitmap(int width, int height) {
  std::vector<unsigned char> rgb(3 * width * height, 255);
  // The band starts at the middle row and covers height/4 rows. For 40 x 30 that is 7 rows from
  // row 15, with every seventh byte darker so the band is not one repeated value; a height under 4
  // gets no band.
  for (int x = 0; x < width * 3 * (height / 4); ++x) {
    rgb[3 * width * (height / 2) + x] = static_cast<unsigned char>(x % 7 == 0 ? 30 : 120);
  }
  const auto view =
      boost::gil::interleaved_view(width, height, reinterpret_cast<const boost::gil::rgb8_pixel_t*>(rgb.data()),
                                   3 * width);
  unsigned long length = 0;
  // BitmapWriter reports the file size through length. The string copy keeps exactly that many
  // bytes, since the shared_array carries no length of its own.
  const boost::shared_array<char> bitmap = BitmapWriter<decltype(view)>(view)(&length);
  return std::string(bitmap.get(), length);
}

std::string Pack(const std::string& data) {
  unsigned long length = 0;
  const boost::shared_array<char> packed = Compressor(data.data(), data.size())(&length);
  return std::string(packed.get(), length);
}

// The packed form's last four bytes: the unpacked length, little-endian.
std::uint32_t Trailer(const std::string& packed) { return Testing::At32(packed, packed.size() - 4); }

TEST(SnapshotTest, PackedSnapshotsCarryTheirLengthAndLevel) {
  struct Case {
    int width, height;
    int level;
  } const cases[] = {{1, 1, 1}, {100, 100, 1}, {200, 200, 2}, {1024, 600, 2}};
  for (const Case& c : cases) {
    const std::string bitmap = PageBitmap(c.width, c.height);
    SCOPED_TRACE(bitmap.size());
    // The level follows the unpacked size. 100 x 100 is 30000 pixel bytes, under 65536, so level
    // 1; 200 x 200 is 120000, so level 2. This assertion also guards the case table itself.
    ASSERT_EQ(bitmap.size() < 65536, c.level == 1);
    const std::string packed = Pack(bitmap);
    EXPECT_EQ(Trailer(packed), bitmap.size());
    // The level sits in the top three bits of the first byte, stored as level minus one.
    EXPECT_EQ((static_cast<unsigned char>(packed[0]) >> 5) + 1, c.level);
    EXPECT_EQ(SnapshotReader().Unpack(packed), bitmap);
  }
}

// The top row of a page is stored last, so a page whose top rows repeat
// ends its bitmap inside a repeat, here 9000 bytes back (a level 2 far
// match). Every FastLZ reader must accept the packed block.
TEST(SnapshotTest, PagesWhoseTopRowsRepeatPackForEveryReader) {
  for (int height : {2, 3, 40}) {
    SCOPED_TRACE(height);
    std::vector<unsigned char> rgb(3 * 3000 * height);
    // Seeding with the height keeps each run repeatable. Only the first 9000-byte row is random;
    // the loop below copies it into every other row.
    std::mt19937 random(static_cast<unsigned>(height));
    for (std::size_t x = 0; x < 3 * 3000; ++x) {
      rgb[x] = static_cast<unsigned char>(random());
    }
    for (std::size_t y = 1; y < static_cast<std::size_t>(height); ++y) {
      std::copy(rgb.begin(), rgb.begin() + 3 * 3000, rgb.begin() + y * 3 * 3000);
    }
    const auto view = boost::gil::interleaved_view(3000, height,
                                                   reinterpret_cast<const boost::gil::rgb8_pixel_t*>(rgb.data()),
                                                   3 * 3000);
    unsigned long length = 0;
    const boost::shared_array<char> bitmap = BitmapWriter<decltype(view)>(view)(&length);
    const std::string packed = Pack(std::string(bitmap.get(), length));
    // The reference decoder takes the bare block, so the four-byte trailer is cut off first.
    const std::vector<std::uint8_t> block(packed.begin(), packed.end() - 4);
    std::vector<std::uint8_t> unpacked;
    Kuvo::Testing::FastlzStats stats;
    ASSERT_TRUE(Kuvo::Testing::ReferenceDecode(block, &unpacked, &stats, Kuvo::Testing::FastlzCheck::kStrict));
    EXPECT_TRUE(std::string(unpacked.begin(), unpacked.end()) == std::string(bitmap.get(), length));
  }
}

TEST(SnapshotTest, IncompressibleInputFitsTheBuffer) {
  std::mt19937 random(7);
  // Random bytes do not shrink, so these sizes show that Capacity covers the worst-case growth,
  // trailer included, from 1 byte to past 65536.
  for (std::size_t size : {1u, 15u, 16u, 58u, 100u, 70000u}) {
    std::string noise(size, '\0');
    for (char& byte : noise) {
      byte = static_cast<char>(random());
    }
    const std::string packed = Pack(noise);
    EXPECT_LE(packed.size(), Compressor::Capacity(size));
    EXPECT_EQ(Trailer(packed), size);
  }
}

TEST(SnapshotTest, MalformedSnapshotsGiveClearErrors) {
  const std::string bitmap = PageBitmap(40, 30);
  const std::string packed = Pack(bitmap);
  std::string wrongTrailer = packed;
  // Flipping the lowest bit of the little-endian trailer changes the claimed length by one, and
  // the reader must report this as corrupt.
  wrongTrailer[wrongTrailer.size() - 4] ^= 1;
  std::string corrupt = packed;
  // 0xE0 sets all three level bits, which reads as level 8.
  corrupt[0] = static_cast<char>(0xE0);  // unknown level
  std::string notABitmap = bitmap;
  notABitmap[0] = 'X';

  // Each case names a substring its error must contain. The tiny-length case is a one-byte block
  // whose trailer claims 5 bytes, and the over-the-limit case allows one byte less than the real
  // size.
  struct Case {
    std::string name;
    std::string packed;
    std::size_t limit;
    std::string message;
  } const cases[] = {
      {"empty", "", 1000000, "too short"},
      {"trailer only", packed.substr(packed.size() - 4), 1000000, "too short"},
      {"short trailer", packed.substr(0, 3), 1000000, "too short"},
      {"tiny length", std::string("\x00\x05\x00\x00\x00", 5), 1000000, "too small"},
      {"over the limit", packed, bitmap.size() - 1, "exceeds the limit"},
      {"truncated block", packed.substr(0, packed.size() / 2) + packed.substr(packed.size() - 4), 1000000,
       "corrupt"},
      {"wrong length", wrongTrailer, 1000000, "corrupt"},
      {"bad level", corrupt, 1000000, "corrupt"},
      {"not a bitmap", Pack(notABitmap), 1000000, "not a bitmap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Returning normally is a failure. Only SnapshotReader::Error is caught, so any other
      // exception type also fails the test.
      SnapshotReader(c.limit).Unpack(c.packed);
      ADD_FAILURE() << "accepted";
    } catch (const SnapshotReader::Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
