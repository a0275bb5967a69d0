// Compressor tests. The compressor's output is checked by a separate,
// deliberately naive decoder written straight from the block format, so a
// fault shared by our compressor and decompressor cannot hide. Every block
// made through Compress() must also pass that decoder's strict mode (what
// the format's original decoder accepts) and end with a literal run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ReferenceDecoder.h"
#include "fastlz.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using Kuvo::Testing::FastlzCheck;
using Kuvo::Testing::ReferenceDecode;
typedef Kuvo::Testing::FastlzStats Stats;

std::size_t WorstCase(std::size_t n) { return n + (n + 31) / 32; }

// Compresses into a buffer of the documented size, max(66, n + ceil(n / 32)),
// followed by a guard area that must stay untouched.
Bytes Compress(int level, const Bytes& input) {
  constexpr std::size_t kGuard = 64;
  const std::size_t room = std::max<std::size_t>(66, WorstCase(input.size()));
  Bytes out(room + kGuard, 0xA5);
  const int n = level == 0 ? fastlz_compress(input.data(), static_cast<int>(input.size()), out.data())
                           : fastlz_compress_level(level, input.data(), static_cast<int>(input.size()), out.data());
  EXPECT_EQ(Bytes(out.begin() + static_cast<long>(room), out.end()), Bytes(kGuard, 0xA5)) << "wrote past the bound";
  EXPECT_GE(n, 0);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  if (!input.empty()) {
    Bytes decoded;
    Stats stats;
    EXPECT_TRUE(ReferenceDecode(out, &decoded, &stats, FastlzCheck::kStrict)) << "refused in strict mode";
    EXPECT_TRUE(stats.ends_with_literals) << "the block ends on a match";
  }
  return out;
}

Bytes Random(std::size_t n, unsigned seed, unsigned alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes r(n);
  for (auto& b : r) b = static_cast<std::uint8_t>(rng() % alphabet);
  return r;
}

Bytes Text(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"the ", "page ", "is ", "rendered ", "into ", "a ", "bitmap ",
                                       "and ", "compressed ", "before ", "it ", "leaves, ", "row ", "by ",
                                       "row.\n", "Colour ", "bands ", "repeat "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// RGB rows of a page: mostly white, solid and graded colour bands, and rows
// of sparse dark "glyph" pixels.
Bytes Bitmap(int width, int height) {
  Bytes b(static_cast<std::size_t>(width) * height * 3, 0xFF);
  std::mt19937 rng(5);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = &b[static_cast<std::size_t>(y) * width * 3];
    if (y % 40 < 6) {
      for (int x = width / 8; x < width * 7 / 8; ++x) {
        row[x * 3] = static_cast<std::uint8_t>(30 + y % 7 + (y % 80 < 40 ? x / 16 : 0));
        row[x * 3 + 1] = 120;
        row[x * 3 + 2] = 200;
      }
    } else if (y % 40 > 20 && y % 40 < 30) {
      for (int x = 0; x < width; ++x) {
        if (rng() % 7 == 0) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = static_cast<std::uint8_t>(rng() % 64);
      }
    }
  }
  return b;
}

// Random bytes repeating with the given period: every match the compressor
// can find is exactly `period` back.
Bytes Periodic(std::size_t period, std::size_t n) {
  const Bytes unit = Random(period, static_cast<unsigned>(period));
  Bytes r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = unit[i % period];
  return r;
}

// A byte, a run of `n` zeros, then a short tail: exercises how long matches
// are split and how they end near the input's end.
Bytes Run(std::size_t n) {
  Bytes r = {'x'};
  r.insert(r.end(), n, 0);
  r.push_back('y');
  r.push_back('z');
  return r;
}

struct NamedInput {
  std::string name;
  Bytes data;
};

std::vector<NamedInput> Inputs() {
  std::vector<NamedInput> in;
  for (std::size_t n : {0, 1, 2, 15, 16, 17, 31, 32, 33, 65535, 65536}) {
    in.push_back({"text " + std::to_string(n), Text(n, 1)});
    in.push_back({"random " + std::to_string(n), Random(n, 2)});
    in.push_back({"zeros " + std::to_string(n), Bytes(n, 0)});
  }
  in.push_back({"text 300K", Text(300000, 3)});
  in.push_back({"random 300K", Random(300000, 4)});
  in.push_back({"4-letter alphabet 100K", Random(100000, 5, 4)});
  in.push_back({"bitmap 512x200", Bitmap(512, 200)});
  // Distances at the edges of what each level and form can encode.
  for (std::size_t period : {8191, 8192, 8193, 24576, 73727, 73728}) {
    in.push_back({"period " + std::to_string(period), Periodic(period, std::max<std::size_t>(3 * period, 1 << 20))});
  }
  for (std::size_t n : {13, 260, 264, 265, 266, 267, 268, 527, 528, 529, 530, 531, 100000}) {
    in.push_back({"run " + std::to_string(n), Run(n)});
  }
  return in;
}

TEST(FastlzCompress, ReferenceDecoderRestoresInput) {
  for (const NamedInput& input : Inputs()) {
    for (int level = 1; level <= 2; ++level) {
      SCOPED_TRACE(input.name + ", level " + std::to_string(level));
      const Bytes block = Compress(level, input.data);
      EXPECT_LE(block.size(), WorstCase(input.data.size()));
      if (input.data.empty()) {
        EXPECT_TRUE(block.empty());
        continue;
      }
      ASSERT_FALSE(block.empty());
      EXPECT_EQ(block[0] >> 5, level - 1) << "level bits";

      Bytes decoded;
      Stats stats;
      ASSERT_TRUE(ReferenceDecode(block, &decoded, &stats));
      ASSERT_TRUE(decoded == input.data);
      if (level == 1) {
        EXPECT_LE(stats.max_distance, 8192u);
        EXPECT_LE(stats.max_match_length, 264u);
      }

      // And our own decompressor agrees, with exactly enough room.
      Bytes ours(input.data.size());
      ASSERT_EQ(fastlz_decompress(block.data(), static_cast<int>(block.size()), ours.data(),
                                  static_cast<int>(ours.size())),
                static_cast<int>(input.data.size()));
      EXPECT_TRUE(ours == input.data);
    }
  }
}

// Each level reaches as far back as its format allows and no further.
TEST(FastlzCompress, UsesTheFullDistanceRangeOfEachLevel) {
  const struct {
    std::size_t period;
    std::size_t level1_distance;  // the repeat level 1 should use, or 0
    std::size_t level2_distance;
    bool far;
  } cases[] = {
      {8191, 8191, 8191, false},  // longest near match at level 2
      {8192, 8192, 8192, true},   // level 1's limit; the far form's start
      {8193, 0, 8193, true},
      {24576, 0, 24576, true},
      {73727, 0, 73727, true},    // the far form's limit
      {73728, 0, 0, false},       // out of reach for both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    const Bytes input = Periodic(c.period, std::max<std::size_t>(3 * c.period, 1 << 20));
    Bytes decoded;

    Stats l1;
    ASSERT_TRUE(ReferenceDecode(Compress(1, input), &decoded, &l1));
    EXPECT_EQ(l1.far_matches, 0u);
    if (c.level1_distance != 0) {
      EXPECT_EQ(l1.max_distance, c.level1_distance);
    }

    Stats l2;
    const Bytes block = Compress(2, input);
    ASSERT_TRUE(ReferenceDecode(block, &decoded, &l2));
    EXPECT_EQ(l2.far_matches > 0, c.far);
    if (c.level2_distance != 0) {
      EXPECT_EQ(l2.max_distance, c.level2_distance);
      // Everything after the first period is one long match, costing a
      // length byte per 255 bytes.
      EXPECT_LT(block.size(), WorstCase(c.period) + input.size() / 250);
    }
  }
}

// Tiled data ends inside a repeat, where a greedy compressor would end the
// block on a match. Periods around the near limit (8191) and the far limit
// (8192 + 65535) at both levels, inputs of 1 to 70000 bytes and beyond.
TEST(FastlzCompress, BlocksOfTiledDataEndWithALiteralRun) {
  std::mt19937 rng(21);
  std::size_t far_matches = 0;
  for (std::size_t period : {8190, 8191, 8192, 8193, 73725, 73726, 73727, 73728}) {
    std::vector<std::size_t> sizes = {1,          2,          17,         period - 1,  period,
                                      period + 1, period + 4, period + 5, period + 64, 2 * period + 3};
    for (int i = 0; i < 12; ++i) sizes.push_back(1 + rng() % 70000);
    for (std::size_t n : sizes) {
      const Bytes input = Periodic(period, n);
      for (int level = 1; level <= 2; ++level) {
        SCOPED_TRACE("period " + std::to_string(period) + ", " + std::to_string(n) + " bytes, level " +
                     std::to_string(level));
        const Bytes block = Compress(level, input);  // strict and ending in literals, or it fails here
        Bytes decoded;
        Stats stats;
        ASSERT_TRUE(ReferenceDecode(block, &decoded, &stats, FastlzCheck::kStrict));
        ASSERT_TRUE(decoded == input);
        far_matches += stats.far_matches;
        Bytes ours(n);
        ASSERT_EQ(fastlz_decompress(block.data(), static_cast<int>(block.size()), ours.data(), static_cast<int>(n)),
                  static_cast<int>(n));
        ASSERT_TRUE(ours == input);
      }
    }
  }
  EXPECT_GT(far_matches, 0u) << "the table must reach the far form";
}

TEST(FastlzCompress, LevelChoiceAndArguments) {
  const Bytes below = Text(65535, 6);
  const Bytes at = Text(65536, 6);
  EXPECT_EQ(Compress(0, below)[0] >> 5, 0) << "65535 bytes: level 1";
  EXPECT_EQ(Compress(0, at)[0] >> 5, 1) << "65536 bytes: level 2";

  const Bytes input = Text(100, 7);
  Bytes out(200, 0xA5);
  for (int level : {-1, 0, 3, 9}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(fastlz_compress_level(level, input.data(), 100, out.data()), 0);
  }
  EXPECT_EQ(fastlz_compress_level(1, input.data(), 0, out.data()), 0);
  EXPECT_EQ(fastlz_compress_level(2, input.data(), -5, out.data()), 0);
  EXPECT_EQ(fastlz_compress(input.data(), 0, out.data()), 0);
  EXPECT_EQ(fastlz_compress(nullptr, 100, out.data()), 0);
  EXPECT_EQ(fastlz_compress(input.data(), 100, nullptr), 0);
  EXPECT_EQ(out, Bytes(200, 0xA5)) << "rejected calls write nothing";
}

// Random bytes where every fifth byte is fresh and the four after it repeat
// what stood 9000 bytes back: the only matches are 4-byte far ones, which
// would cost as much as the literals they replace plus the literal runs
// they break.
Bytes ShortFarRepeats(std::size_t n) {
  Bytes r = Random(9000, 12);
  std::mt19937 rng(13);
  while (r.size() < n) {
    r.push_back(static_cast<std::uint8_t>(rng()));
    for (int k = 0; k < 4; ++k) r.push_back(r[r.size() - 9000]);
  }
  r.resize(n);
  return r;
}

// Incompressible and nearly incompressible data (where short matches break
// literal runs) stays within max(66, n + ceil(n / 32)) for every size up to
// a few runs of 32 and for large inputs.
TEST(FastlzCompress, WorstCaseSizeBound) {
  std::vector<NamedInput> inputs;
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 300; ++n) sizes.push_back(n);
  for (std::size_t n : {1000, 4096, 65535, 65536, 1 << 20}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    inputs.push_back({"random " + std::to_string(n), Random(n, static_cast<unsigned>(n))});
    inputs.push_back({"3-letter alphabet " + std::to_string(n), Random(n, static_cast<unsigned>(n), 3)});
  }
  inputs.push_back({"4-byte far repeats", ShortFarRepeats(1 << 20)});

  for (const NamedInput& input : inputs) {
    const std::size_t n = input.data.size();
    for (int level = 1; level <= 2; ++level) {
      SCOPED_TRACE(input.name + ", level " + std::to_string(level));
      const Bytes block = Compress(level, input.data);
      ASSERT_LE(block.size(), WorstCase(n));
      Bytes back(n);
      ASSERT_EQ(fastlz_decompress(block.data(), static_cast<int>(block.size()), back.data(), static_cast<int>(n)),
                static_cast<int>(n));
      ASSERT_TRUE(back == input.data);
    }
  }
}

// Repetitive data must actually shrink: catches a compressor that silently
// degrades to literals or splits long matches wastefully.
TEST(FastlzCompress, CompressesRepetitiveData) {
  const Bytes zeros(1 << 20, 0);
  EXPECT_LT(Compress(1, zeros).size(), zeros.size() / 80);  // 264 bytes per 3-byte instruction
  EXPECT_LT(Compress(2, zeros).size(), zeros.size() / 200);  // 255 bytes per length byte

  const Bytes page = Bitmap(1024, 400);
  EXPECT_LT(Compress(2, page).size(), page.size() / 8);
  const Bytes text = Text(200000, 8);
  EXPECT_LT(Compress(1, text).size(), text.size() / 2);
  EXPECT_LT(Compress(2, text).size(), text.size() / 2);
}

// Concurrent calls share no state: each thread's output equals what a
// lone call produces.
TEST(FastlzCompress, ConcurrentCallsAreIndependent) {
  std::vector<Bytes> inputs = {Text(200000, 9), Bitmap(512, 100), Random(150000, 10, 16), Periodic(30000, 200000)};
  std::vector<Bytes> expected;
  for (const Bytes& in : inputs) expected.push_back(Compress(2, in));

  std::vector<int> mismatches(inputs.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Bytes out(WorstCase(inputs[t].size()) + 66);
        const int n = fastlz_compress_level(2, inputs[t].data(), static_cast<int>(inputs[t].size()), out.data());
        out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
        if (out != expected[t]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < inputs.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "input " << t;
}

}  // namespace
