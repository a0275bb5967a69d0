#include "Compressor.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "fastlz.h"

namespace Kuvo {
namespace Browser {

Compressor::Compressor(const char* data, unsigned long length) : data_(data), length_(length) {}

unsigned long Compressor::Capacity(unsigned long length) {
  // 5% over the input is plenty for bitmaps, but a block of a few bytes
  // needs up to 66 bytes and pure literals one control byte per 32.
  const unsigned long roomy = static_cast<unsigned long>(1.05 * static_cast<double>(length)) + 4;
  const unsigned long worst = std::max(66ul, length + (length + 31) / 32) + 4;
  return std::max(roomy, worst);
}

bool Compressor::CanPack(unsigned long length) {
  return length <= static_cast<unsigned long>(INT_MAX) &&
         length + (length + 31) / 32 <= static_cast<unsigned long>(INT_MAX);
}

boost::shared_array<char> Compressor::operator()(unsigned long* length) const {
  if (!CanPack(length_)) {
    throw std::length_error("Snapshot bitmap too large to pack");
  }
  boost::shared_array<char> packed(new char[Capacity(length_)]);
  const int blockLength = fastlz_compress(data_, static_cast<int>(length_), packed.get());
  if (blockLength <= 0 && length_ > 0) {
    throw std::length_error("Snapshot bitmap could not be packed");
  }
  char* trailer = packed.get() + blockLength;
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>((length_ >> (8 * i)) & 0xFF);
  }
  *length = static_cast<unsigned long>(blockLength) + 4;
  return packed;
}

}  // namespace Browser
}  // namespace Kuvo
