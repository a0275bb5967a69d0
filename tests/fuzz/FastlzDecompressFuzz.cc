// Fuzzes the FastLZ codec: fastlz_decompress on arbitrary blocks, and the
// round trip of arbitrary data through both compression levels, where every
// block must also pass the reference decoder's strict mode.
//
// Every output buffer is a heap block of exactly the room passed as maxout,
// so AddressSanitizer reports any byte written or read past it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "ReferenceDecoder.h"
#include "fastlz.h"

namespace {

// Room for arbitrary blocks; larger outputs count as malformed here.
constexpr int kMaxOut = 1 << 16;

typedef std::vector<std::uint8_t> Bytes;

// Decompresses into `out`, a new allocation of exactly `maxout` bytes.
int Decompress(const std::uint8_t* block, std::size_t length, int maxout, Bytes& out) {
  out = Bytes(static_cast<std::size_t>(maxout));
  return fastlz_decompress(block, static_cast<int>(length), out.data(), maxout);
}

bool SamePrefix(const Bytes& a, const Bytes& b, int count) {
  return count == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(count)) == 0;
}

// A block that unpacks to `n` bytes needs exactly n bytes of room: the same
// bytes come out with maxout == n, and maxout == n - 1 is refused.
void CheckExactRoom(const std::uint8_t* block, std::size_t length, const Bytes& expected, int n) {
  Bytes out;
  FUZZ_CHECK(Decompress(block, length, n, out) == n);
  FUZZ_CHECK(SamePrefix(out, expected, n));
  FUZZ_CHECK(Decompress(block, length, n - 1, out) == 0);
}

void FuzzDecompress(const std::uint8_t* data, std::size_t size) {
  Bytes out;
  const int n = Decompress(data, size, kMaxOut, out);
  FUZZ_CHECK(n >= 0 && n <= kMaxOut);
  if (n > 0) {
    FUZZ_CHECK(size > 0 && (data[0] >> 5) <= 1);
    CheckExactRoom(data, size, out, n);
  }
}

// Compressed size at most max(66, n + ceil(n / 32)), as fastlz.h promises.
std::size_t WorstCase(std::size_t n) { return std::max<std::size_t>(66, n + (n + 31) / 32); }

void FuzzRoundTrip(const Bytes& data, int level) {
  const std::size_t size = data.size();
  if (size == 0) return;
  Bytes block(WorstCase(size));
  const int packed = fastlz_compress_level(level, data.data(), static_cast<int>(size), block.data());
  FUZZ_CHECK(packed > 0 && static_cast<std::size_t>(packed) <= block.size());
  FUZZ_CHECK((block[0] >> 5) == level - 1);
  // The block alone, in a buffer of its own size.
  const Bytes exact(block.begin(), block.begin() + packed);
  CheckExactRoom(exact.data(), exact.size(), data, static_cast<int>(size));
  // Any FastLZ reader accepts it: it ends with a literal run.
  Bytes decoded;
  Kuvo::Testing::FastlzStats stats;
  FUZZ_CHECK(Kuvo::Testing::ReferenceDecode(exact, &decoded, &stats, Kuvo::Testing::FastlzCheck::kStrict));
  FUZZ_CHECK(stats.ends_with_literals && decoded == data);
}

// The input twice, with a gap that puts the repeat just under or over the
// level 1 and level 2 near distance of 8192 bytes, so that the compressor
// writes far matches and meets the distance limits.
Bytes Stretched(const std::uint8_t* data, std::size_t size) {
  Bytes stretched(data, data + size);
  if (size == 0) return stretched;
  stretched.resize(size + 8064 + data[0], data[size - 1]);
  stretched.insert(stretched.end(), data, data + size);
  return stretched;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzDecompress(data, size);
  const Bytes input(data, data + size);
  FuzzRoundTrip(input, 1);
  FuzzRoundTrip(input, 2);
  const Bytes stretched = Stretched(data, size);
  FuzzRoundTrip(stretched, 1);
  FuzzRoundTrip(stretched, 2);
  return 0;
}
