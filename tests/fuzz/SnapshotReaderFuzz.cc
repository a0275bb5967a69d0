// Fuzzes SnapshotReader::Unpack on arbitrary packed snapshots. Its only
// failure is SnapshotReader::Error; any other exception escapes and libFuzzer
// reports it. A snapshot it accepts is a bitmap file of the length in the
// trailer that packs and unpacks again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Compressor.h"
#include "FuzzSupport.h"
#include "SnapshotReader.h"

namespace {

using Kuvo::Browser::Compressor;
using Kuvo::Browser::SnapshotReader;

// Small enough that a forged trailer cannot make every run allocate 2 GiB.
constexpr std::size_t kMaxBitmapBytes = 16 << 20;

std::uint32_t Read32(const std::uint8_t* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void CheckAccepted(const std::string& bitmap, const std::uint8_t* data, std::size_t size) {
  FUZZ_CHECK(bitmap.size() >= 54 && bitmap.size() <= kMaxBitmapBytes);
  FUZZ_CHECK(bitmap.size() == Read32(data + size - 4));
  FUZZ_CHECK(bitmap[0] == 'B' && bitmap[1] == 'M');
  FUZZ_CHECK(Read32(reinterpret_cast<const std::uint8_t*>(bitmap.data()) + 2) == bitmap.size());

  unsigned long packedLength = 0;
  const boost::shared_array<char> packed = Compressor(bitmap.data(), bitmap.size())(&packedLength);
  FUZZ_CHECK(SnapshotReader(kMaxBitmapBytes).Unpack(packed.get(), packedLength) == bitmap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SnapshotReader reader(kMaxBitmapBytes);
  std::string bitmap;
  try {
    bitmap = reader.Unpack(reinterpret_cast<const char*>(data), size);
  } catch (const SnapshotReader::Error&) {
    return 0;
  }
  CheckAccepted(bitmap, data, size);
  return 0;
}
