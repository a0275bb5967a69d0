// Kuvo::Browser::SnapshotReader: unpacks the snapshot field of a result
// record (a FastLZ block followed by the bitmap's length as a 32-bit
// little-endian integer) back into the bitmap file.
//
// Every malformed input gives SnapshotReader::Error with a clear text; the
// reader never reads or writes outside its buffers. Stateless, so one reader
// may be used by several threads.
#ifndef KUVO_KERNEL_SNAPSHOTREADER_H
#define KUVO_KERNEL_SNAPSHOTREADER_H

#include <cstddef>
#include <stdexcept>
#include <string>

namespace Kuvo {
namespace Browser {

class SnapshotReader {
 public:
  class Error : public std::runtime_error {
   public:
    explicit Error(const std::string& what) : std::runtime_error("Snapshot: " + what) {}
  };

  // The largest bitmap a block can describe.
  static constexpr std::size_t kDefaultMaxBitmapBytes = 0x7FFFFFFF;

  explicit SnapshotReader(std::size_t maxBitmapBytes = kDefaultMaxBitmapBytes);

  // Returns the bitmap file. Throws Error for a short trailer, a length under
  // the bitmap headers' 54 bytes or over the reader's limit, a corrupt block,
  // or unpacked bytes that are not a bitmap file of that length.
  std::string Unpack(const char* packed, std::size_t length) const;
  std::string Unpack(const std::string& packed) const { return Unpack(packed.data(), packed.size()); }

 private:
  std::size_t maxBitmapBytes_;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
