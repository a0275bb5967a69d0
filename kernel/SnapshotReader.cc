/*
 * Reads the trailer first and checks the stated bitmap length against the bitmap header size, the
 * reader's limit and the int range that FastLZ takes, all before allocating. Only then does it
 * decompress into a buffer of exactly that length and check the bitmap signature.
 */
#include "SnapshotReader.h"

#include <algorithm>
#include <cstdint>

#include "fastlz.h"

namespace Kuvo {
namespace Browser {

namespace {

// Little-endian: at[3] is shifted highest and at[0] lowest, so the bytes 36 00 00 00 give 54.
std::uint32_t Read32(const char* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(at[i]);
  }
  return value;
}

constexpr std::size_t kBitmapHeaderSize = 54;

}  // namespace

// The clamp keeps every accepted length within INT32_MAX, so the int casts in Unpack never
// overflow.
SnapshotReader::SnapshotReader(std::size_t maxBitmapBytes)
    : maxBitmapBytes_(std::min(maxBitmapBytes, kDefaultMaxBitmapBytes)) {}

std::string SnapshotReader::Unpack(const char* packed, std::size_t length) const {
  // At least one block byte is needed before the four-byte length trailer.
  if (length < 5) {
    throw Error("packed data of " + std::to_string(length) + " bytes is too short");
  }
  const std::size_t blockLength = length - 4;
  const std::uint32_t bitmapLength = Read32(packed + blockLength);
  if (bitmapLength < kBitmapHeaderSize) {
    throw Error("bitmap length " + std::to_string(bitmapLength) + " is too small");
  }
  if (bitmapLength > maxBitmapBytes_) {
    throw Error("bitmap length " + std::to_string(bitmapLength) + " exceeds the limit of " +
                std::to_string(maxBitmapBytes_) + " bytes");
  }
  if (blockLength > static_cast<std::size_t>(INT32_MAX)) {
    throw Error("packed block is too long");
  }
  std::string bitmap(bitmapLength, '\0');
  const int unpacked = fastlz_decompress(packed, static_cast<int>(blockLength), &bitmap[0],
                                         static_cast<int>(bitmapLength));
  // A count other than the stated length, including 0 on failure, rejects the block.
  if (unpacked != static_cast<int>(bitmapLength)) {
    throw Error("corrupt packed block");
  }
  // The length is at least 54, so these reads stay within the buffer; offset 2 holds the file's
  // own size.
  if (bitmap[0] != 'B' || bitmap[1] != 'M' || Read32(bitmap.data() + 2) != bitmapLength) {
    throw Error("unpacked data is not a bitmap file");
  }
  return bitmap;
}

}  // namespace Browser
}  // namespace Kuvo
