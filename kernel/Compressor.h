// Kuvo::Browser::Compressor: packs a bitmap file into the snapshot field of a
// result record: one FastLZ block of the whole input (level 1 below 65536
// bytes, level 2 otherwise), followed by the input's length as a 32-bit
// little-endian integer. The output buffer is allocated once.
#ifndef KUVO_KERNEL_COMPRESSOR_H
#define KUVO_KERNEL_COMPRESSOR_H

#include <boost/shared_array.hpp>

namespace Kuvo {
namespace Browser {

class Compressor {
 public:
  // `data` must stay valid while the compressor is used.
  Compressor(const char* data, unsigned long length);

  // Returns the packed bytes and stores their count in `*length`. Throws
  // std::length_error for inputs that CanPack refuses.
  boost::shared_array<char> operator()(unsigned long* length) const;

  // Whether `length` bytes can be packed: the codec's sizes are ints, so
  // the worst-case block (length + ceil(length / 32)) must fit one (a little
  // under 2 GiB of input).
  static bool CanPack(unsigned long length);

  // Room the packed form of `length` bytes needs at most, trailer included.
  static unsigned long Capacity(unsigned long length);

 private:
  const char* data_;
  unsigned long length_;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
