// Test support: a deliberately naive FastLZ block decoder written straight
// from the block format, byte by byte, so that a fault shared by our
// compressor and our decompressor cannot hide.
//
// Strict mode also refuses what the format's original decoder refuses of an
// otherwise well-formed block: a level 2 far match (16-bit distance) must be
// followed by at least one more byte, so a block cannot end on one. A block
// that passes strict mode can be unpacked by any FastLZ reader.
#ifndef KUVO_TESTS_FASTLZ_REFERENCEDECODER_H
#define KUVO_TESTS_FASTLZ_REFERENCEDECODER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kuvo {
namespace Testing {

// What the reference decoder saw while decoding.
struct FastlzStats {
  std::size_t matches = 0;
  std::size_t far_matches = 0;  // level 2 far form
  std::size_t max_distance = 0;
  std::size_t max_match_length = 0;
  bool ends_with_literals = false;  // the last instruction is a literal run
};

enum class FastlzCheck { kFormat, kStrict };

// Decodes one block into `out`. Returns false on anything malformed (and,
// with kStrict, on a block the original decoder refuses).
inline bool ReferenceDecode(const std::vector<std::uint8_t>& block, std::vector<std::uint8_t>* out,
                            FastlzStats* stats, FastlzCheck check = FastlzCheck::kStrict) {
  out->clear();
  *stats = FastlzStats();
  if (block.empty()) return false;
  std::size_t pos = 0;
  auto next = [&](unsigned* b) {
    if (pos >= block.size()) return false;
    *b = block[pos++];
    return true;
  };

  const unsigned level = (block[0] >> 5) + 1;
  if (level != 1 && level != 2) return false;
  unsigned ctrl = block[pos++] & 31;
  for (;;) {
    stats->ends_with_literals = (ctrl >> 5) == 0;
    if ((ctrl >> 5) == 0) {
      for (unsigned i = 0; i < (ctrl & 31) + 1; ++i) {
        unsigned b;
        if (!next(&b)) return false;
        out->push_back(static_cast<std::uint8_t>(b));
      }
    } else {
      std::size_t len = (ctrl >> 5) - 1;
      const std::size_t offset_high = (ctrl & 31) << 8;
      unsigned code;
      if (len == 6) {
        if (level == 1) {
          if (!next(&code)) return false;
          len += code;
        } else {
          do {
            if (!next(&code)) return false;
            len += code;
          } while (code == 255);
        }
      }
      if (!next(&code)) return false;
      std::size_t distance = offset_high + code + 1;
      if (level == 2 && code == 255 && offset_high == (31u << 8)) {
        unsigned hi, lo;
        if (!next(&hi) || !next(&lo)) return false;
        if (check == FastlzCheck::kStrict && pos == block.size()) return false;
        distance = (hi << 8) + lo + 8192;
        ++stats->far_matches;
      }
      len += 3;
      if (distance > out->size()) return false;
      for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t b = (*out)[out->size() - distance];
        out->push_back(b);
      }
      ++stats->matches;
      stats->max_distance = std::max(stats->max_distance, distance);
      stats->max_match_length = std::max(stats->max_match_length, len);
    }
    if (pos == block.size()) return true;
    ctrl = block[pos++];
  }
}

}  // namespace Testing
}  // namespace Kuvo

#endif
