// Decompressor tests: hand-built blocks decoded to known bytes, malformed
// blocks rejected, and arbitrary input never driving it out of bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fastlz.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;

struct Decoded {
  int rc = 0;
  Bytes out;           // the first rc bytes written
  bool guard_intact;   // nothing written past maxout
};

// Decodes `block` (held in an exactly sized buffer, so a sanitizer build
// catches over-reads) into `maxout` bytes followed by a guard area.
Decoded Decode(const Bytes& block, int maxout) {
  Bytes in(block);
  Bytes buf(static_cast<std::size_t>(maxout < 0 ? 0 : maxout) + kGuard, kGuardByte);
  Decoded d;
  d.rc = fastlz_decompress(in.empty() ? nullptr : in.data(), static_cast<int>(in.size()), buf.data(), maxout);
  d.guard_intact = true;
  for (std::size_t i = buf.size() - kGuard; i < buf.size(); ++i) d.guard_intact &= buf[i] == kGuardByte;
  if (d.rc > 0 && d.rc <= maxout) d.out.assign(buf.begin(), buf.begin() + d.rc);
  return d;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// `pattern` repeated up to exactly n bytes.
Bytes Repeat(const Bytes& pattern, std::size_t n) {
  Bytes r;
  while (r.size() < n) r.push_back(pattern[r.size() % pattern.size()]);
  return r;
}

Bytes Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes r(n);
  for (auto& b : r) b = static_cast<std::uint8_t>(rng());
  return r;
}

// `data` as literal runs of 32 bytes (and a shorter last one). For a
// level 2 block the caller sets the level bit in the first byte.
Bytes LiteralRuns(const Bytes& data) {
  Bytes block;
  for (std::size_t i = 0; i < data.size(); i += 32) {
    const std::size_t run = std::min<std::size_t>(32, data.size() - i);
    block.push_back(static_cast<std::uint8_t>(run - 1));
    block.insert(block.end(), data.begin() + i, data.begin() + i + run);
  }
  return block;
}

Bytes Level2(Bytes block) {
  block[0] |= 0x20;
  return block;
}

// The `n` bytes starting `distance` back from the end of `history`, copied
// forward one at a time (so overlapping copies repeat).
Bytes CopyBack(const Bytes& history, std::size_t distance, std::size_t n) {
  Bytes all(history);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = all[all.size() - distance];
    all.push_back(b);
  }
  return Bytes(all.end() - n, all.end());
}

struct BlockCase {
  std::string name;
  Bytes block;
  Bytes expected;
};

std::vector<BlockCase> HandBuiltBlocks() {
  std::vector<BlockCase> cases;
  const Bytes abc = Str("abc");
  const Bytes thirty_two = Str("0123456789abcdefghijklmnopqrstuv");

  cases.push_back({"L1 one literal", {0x00, 'x'}, Str("x")});
  cases.push_back({"L2 one literal", {0x20, 'x'}, Str("x")});
  cases.push_back({"L1 32-byte literal run", Cat({{0x1F}, thirty_two}), thirty_two});
  cases.push_back({"L2 literal runs back to back", Cat({{0x20 | 0x1F}, thirty_two, {0x01, 'y', 'z'}}),
                   Cat({thirty_two, Str("yz")})});

  // ctrl>>5 == 1 is the shortest match: 3 bytes. Distance 4 reaches exactly
  // the first output byte.
  cases.push_back({"L1 match len 3 at distance 4", {0x03, 'a', 'b', 'c', 'd', 0x20, 0x03}, Str("abcdabc")});
  cases.push_back({"L2 match len 3 at distance 4", {0x23, 'a', 'b', 'c', 'd', 0x20, 0x03}, Str("abcdabc")});
  // ctrl>>5 == 6 is the longest match without a length byte: 8 bytes.
  cases.push_back({"L1 match len 8", {0x03, 'a', 'b', 'c', 'd', 0xC0, 0x03}, Str("abcdabcdabcd")});
  cases.push_back({"L1 literal after match", {0x01, 'a', 'b', 0x40, 0x01, 0x00, '!'}, Str("ababab!")});

  // The high offset bits live in ctrl & 31: distance 300 = offset 0x12B.
  {
    const Bytes history = Noise(300, 1);
    cases.push_back({"L1 offset with high bits", Cat({LiteralRuns(history), {0x21, 0x2B}}),
                     Cat({history, Bytes(history.begin(), history.begin() + 3)})});
  }

  // Long level 1 match: ctrl>>5 == 7, then a length byte: 6 + 200 + 3.
  cases.push_back({"L1 long match 209", {0x00, 'z', 0xE0, 200, 0x00}, Bytes(210, 'z')});
  cases.push_back({"L1 long match 264 (max)", {0x00, 'z', 0xE0, 255, 0x00}, Bytes(265, 'z')});

  // Level 2 long lengths: 255 bytes continue the sum, a smaller byte ends it.
  cases.push_back({"L2 length 255,255,10", {0x20, 'q', 0xE0, 255, 255, 10, 0x00}, Bytes(1 + 6 + 255 + 255 + 10 + 3, 'q')});
  cases.push_back({"L2 length 255,0", {0x20, 'q', 0xE0, 255, 0, 0x00}, Bytes(1 + 264, 'q')});
  cases.push_back({"L2 length 254 ends at once", {0x20, 'q', 0xE0, 254, 0x00}, Bytes(1 + 263, 'q')});

  // Overlapping matches repeat what they are producing.
  cases.push_back({"L1 distance 1 run", {0x00, 'r', 0xE0, 50, 0x00}, Bytes(60, 'r')});
  cases.push_back({"L1 distance 3 pattern", {0x02, 'a', 'b', 'c', 0xE0, 20, 0x02}, Repeat(abc, 32)});
  cases.push_back({"L2 distance 3 over 3 MB", Cat({{0x22, 'a', 'b', 'c', 0xE0}, Bytes(12336, 255), {0x07, 0x02}}),
                   Repeat(abc, 3 + 6 + 12336 * 255 + 7 + 3)});
  for (std::size_t distance : {5, 7, 8, 9, 15, 16}) {
    // Distances around the 8- and 16-byte copy widths, 16-byte matches.
    const Bytes history = Noise(distance, 2);
    cases.push_back({"L1 len 16 at distance " + std::to_string(distance),
                     Cat({LiteralRuns(history), {0xE0, 7, static_cast<std::uint8_t>(distance - 1)}}),
                     Cat({history, CopyBack(history, distance, 16)})});
  }

  // Largest near distance at level 2 is 8191 (offset 8190)...
  {
    const Bytes history = Noise(8200, 3);
    cases.push_back({"L2 near distance 8191", Level2(Cat({LiteralRuns(history), {0x3F, 0xFE}})),
                     Cat({history, CopyBack(history, 8191, 3)})});
  }
  // ...because offset 8191 at level 2 announces a far match, while at level
  // 1 the same two bytes are simply distance 8192.
  {
    const Bytes history = Noise(8192, 4);
    cases.push_back({"L1 distance 8192 (no far form)", Cat({LiteralRuns(history), {0x3F, 0xFF}}),
                     Cat({history, CopyBack(history, 8192, 3)})});
  }
  {
    const Bytes history = Noise(9000, 5);
    // far = 300: distance 8492; ctrl>>5 == 3: 5 bytes.
    cases.push_back({"L2 far distance 8492", Level2(Cat({LiteralRuns(history), {0x7F, 0xFF, 0x01, 0x2C}})),
                     Cat({history, CopyBack(history, 8492, 5)})});
    // far = 0: distance 8192, and a long length before the offset.
    cases.push_back({"L2 far distance 8192 long", Level2(Cat({LiteralRuns(history), {0xFF, 255, 1, 0xFF, 0x00, 0x00}})),
                     Cat({history, CopyBack(history, 8192, 6 + 255 + 1 + 3)})});
  }
  {
    const Bytes history = Noise(65535 + 8192, 6);
    cases.push_back({"L2 far distance 73727 (max)", Level2(Cat({LiteralRuns(history), {0x3F, 0xFF, 0xFF, 0xFF}})),
                     Cat({history, CopyBack(history, 73727, 3)})});
  }
  return cases;
}

TEST(FastlzDecompress, DecodesHandBuiltBlocks) {
  for (const BlockCase& c : HandBuiltBlocks()) {
    SCOPED_TRACE(c.name);
    const int size = static_cast<int>(c.expected.size());

    const Decoded exact = Decode(c.block, size);
    EXPECT_EQ(exact.rc, size);
    EXPECT_TRUE(exact.out == c.expected);
    EXPECT_TRUE(exact.guard_intact);

    // One byte short of room must fail without writing past maxout.
    const Decoded tight = Decode(c.block, size - 1);
    EXPECT_EQ(tight.rc, 0);
    EXPECT_TRUE(tight.guard_intact);
  }
}

TEST(FastlzDecompress, RejectsMalformedBlocks) {
  const Bytes history100 = Noise(100, 7);
  const struct {
    std::string name;
    Bytes block;
    int maxout;
  } cases[] = {
      {"empty input", {}, 100},
      {"literal run cut short", {0x05, 'a', 'b'}, 100},
      {"trailing literal control byte", {0x00, 'a', 0x03}, 100},
      {"L1 match without offset", {0x00, 'a', 0x20}, 100},
      {"L1 long match without length byte", {0x00, 'a', 0xE0}, 100},
      {"L1 long match without offset", {0x00, 'a', 0xE0, 0x05}, 100},
      {"L2 length run not ended", {0x20, 'a', 0xE0, 255, 255}, 1000},
      {"L2 long match without offset", {0x20, 'a', 0xE0, 3}, 100},
      {"L2 far match without far bytes", {0x20, 'a', 0x3F, 0xFF}, 100000},
      {"L2 far match with one far byte", {0x20, 'a', 0x3F, 0xFF, 0x00}, 100000},
      {"match before output start", {0x00, 'a', 0x20, 0x01}, 100},
      {"L1 first match reaching back too far", {0x01, 'a', 'b', 0xE0, 0x00, 0x02}, 100},
      {"L2 far match before output start", Level2(Cat({LiteralRuns(history100), {0x3F, 0xFF, 0x00, 0x00}})), 100000},
      {"literal run larger than maxout", {0x03, 'a', 'b', 'c', 'd'}, 3},
      {"match larger than maxout", {0x00, 'a', 0x20, 0x00}, 3},
      {"L2 length larger than maxout", {0x20, 'a', 0xE0, 255, 255, 255, 0, 0x00}, 500},
      {"maxout zero", {0x00, 'a'}, 0},
      {"maxout negative", {0x00, 'a'}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(c.block, c.maxout);
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(d.guard_intact);
  }

  // Only 000 and 001 are levels.
  for (int bits = 2; bits < 8; ++bits) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(Decode({static_cast<std::uint8_t>(bits << 5), 'a'}, 100).rc, 0);
  }
}

TEST(FastlzDecompress, RejectsBadArguments) {
  const Bytes block = {0x00, 'a'};
  Bytes out(16);
  EXPECT_EQ(fastlz_decompress(block.data(), 2, out.data(), 16), 1);
  EXPECT_EQ(fastlz_decompress(nullptr, 2, out.data(), 16), 0);
  EXPECT_EQ(fastlz_decompress(block.data(), 2, nullptr, 16), 0);
  EXPECT_EQ(fastlz_decompress(block.data(), -1, out.data(), 16), 0);
}

// A level 2 length is a sum of bytes with no upper limit. 16843009 bytes of
// 255 sum to 2^32 - 1: a 32-bit running total would wrap around to a short
// 8-byte match and "succeed". The decoder must reject it instead.
TEST(FastlzDecompress, RejectsLengthRunThatWouldWrap32Bits) {
  Bytes block = {0x20, 'a', 0xE0};
  block.insert(block.end(), 16843009, 255);
  block.push_back(0x00);  // ends the length run
  block.push_back(0x00);  // offset: distance 1
  const Decoded d = Decode(block, 1 << 16);
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(d.guard_intact);
}

Bytes SampleData(std::size_t n, unsigned seed) {
  // Text-like words with repeats near and far, some noise.
  static const char* const kWords[] = {"page ", "render ", "the ", "bitmap ", "row ", "colour ", "\n", "band "};
  std::mt19937 rng(seed);
  Bytes r;
  while (r.size() < n) {
    if (rng() % 16 == 0) {
      r.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      const std::string w = kWords[rng() % 8];
      r.insert(r.end(), w.begin(), w.end());
    }
  }
  r.resize(n);
  return r;
}

// Any byte string, valid or not, decodes within bounds: the result is 0 or a
// size no larger than maxout, and nothing past maxout is touched.
TEST(FastlzDecompress, SurvivesRandomInput) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes block = Noise(1 + rng() % 300, rng());
    if (iter % 2 == 0) block[0] &= 0x3F;  // mostly valid level bits
    const int maxout = static_cast<int>(rng() % 5000);
    const Decoded d = Decode(block, maxout);
    ASSERT_GE(d.rc, 0);
    ASSERT_LE(d.rc, maxout);
    ASSERT_TRUE(d.guard_intact);
  }
}

TEST(FastlzDecompress, SurvivesMutatedValidBlocks) {
  std::mt19937 rng(12);
  for (int level = 1; level <= 2; ++level) {
    for (unsigned seed = 0; seed < 6; ++seed) {
      const Bytes original = SampleData(3000 + seed * 1500, seed);
      Bytes block(original.size() + original.size() / 32 + 66);
      block.resize(static_cast<std::size_t>(
          fastlz_compress_level(level, original.data(), static_cast<int>(original.size()), block.data())));
      ASSERT_GT(block.size(), 0u);

      for (int iter = 0; iter < 500; ++iter) {
        Bytes mutated = block;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
          const std::size_t at = rng() % mutated.size();
          switch (rng() % 3) {
            case 0: mutated[at] = static_cast<std::uint8_t>(rng()); break;
            case 1: mutated.insert(mutated.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng())); break;
            default: mutated.erase(mutated.begin() + static_cast<long>(at)); break;
          }
          if (mutated.empty()) mutated.push_back(0);
        }
        const int maxout = static_cast<int>(original.size()) - static_cast<int>(rng() % 2 ? 0 : rng() % 100);
        const Decoded d = Decode(mutated, maxout);
        ASSERT_GE(d.rc, 0);
        ASSERT_LE(d.rc, maxout);
        ASSERT_TRUE(d.guard_intact);
      }
    }
  }
}

// Cutting a valid block anywhere either ends it between instructions, which
// decodes to a prefix of the original, or cuts an instruction, which fails.
TEST(FastlzDecompress, TruncatedBlockDecodesToPrefixOrFails) {
  for (int level = 1; level <= 2; ++level) {
    SCOPED_TRACE(level);
    const Bytes original = SampleData(5000, 21);
    Bytes block(original.size() + original.size() / 32 + 66);
    block.resize(static_cast<std::size_t>(
        fastlz_compress_level(level, original.data(), static_cast<int>(original.size()), block.data())));

    int prefixes = 0;
    for (std::size_t cut = 1; cut < block.size(); ++cut) {
      const Decoded d = Decode(Bytes(block.begin(), block.begin() + static_cast<long>(cut)),
                               static_cast<int>(original.size()));
      ASSERT_TRUE(d.guard_intact);
      if (d.rc == 0) continue;
      ++prefixes;
      ASSERT_LT(static_cast<std::size_t>(d.rc), original.size());
      ASSERT_TRUE(std::equal(d.out.begin(), d.out.end(), original.begin())) << "cut at " << cut;
    }
    EXPECT_GT(prefixes, 0);
  }
}

}  // namespace
