// FastLZ block codec: a greedy LZ77 compressor and a bounds-checked
// decompressor.
//
// Block layout. A block is a sequence of instructions, each starting with a
// control byte `ctrl`:
//
//   ctrl >> 5 == 0   literal run: the next (ctrl & 31) + 1 bytes (1..32) are
//                    copied as they are.
//   ctrl >> 5 == 1..7  match: copy len + 3 bytes from `distance` bytes back in
//                    the output, where len = (ctrl >> 5) - 1 and the high 5
//                    bits of the 13-bit offset are ctrl & 31.
//                    Level 1: ctrl, [len byte if ctrl >> 5 == 7], offset low.
//                      len = 6 + len byte (so at most 261, a 264-byte copy);
//                      distance = offset + 1 (1..8192).
//                    Level 2: ctrl, [len bytes if ctrl >> 5 == 7], offset low,
//                      [far high, far low].
//                      len = 6 + the sum of a run of 255s ended by a byte
//                      below 255 (no upper limit).
//                      offset 8191 (ctrl & 31 == 31, low byte 255) means a
//                      far match: two big-endian bytes follow and
//                      distance = far + 8192 (8192..73727). Otherwise
//                      distance = offset + 1 (1..8191).
//
// The first instruction is always a literal run, so its control byte has the
// top three bits free; they hold the level minus one (000 or 001). The
// compressor also ends every block with a literal run.
//
// A match may overlap the bytes it produces (distance < length): the copy is
// defined byte by byte going forward, so distance 1 repeats one byte and
// distance 3 repeats a 3-byte pattern.

#include "fastlz.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using u8 = std::uint8_t;

// --- Format limits -------------------------------------------------------

constexpr std::size_t kMaxLiteralRun = 32;      // 5-bit run length - 1
constexpr std::size_t kMinMatch = 3;            // match lengths are stored - 3
constexpr std::size_t kShortLenCodes = 6;       // len 0..5 fit in ctrl itself
constexpr std::size_t kLevel1MaxMatch = kMinMatch + kShortLenCodes + 255;  // 264
constexpr std::size_t kLevel1MaxDistance = 8192;     // 13-bit offset + 1
constexpr std::size_t kNearMaxDistance = 8191;       // level 2: offset 8191 is the far marker
constexpr std::size_t kFarBase = 8192;               // far distance = far + 8192
constexpr std::size_t kFarMaxDistance = kFarBase + 65535;
constexpr std::size_t kFarMarker = 8191;             // 13-bit offset announcing a far match
constexpr u8 kLevel2Bit = 1 << 5;                    // level bits of the first byte

// --- Compressor tuning ---------------------------------------------------

// Hash table of the most recent position of each 4-byte sequence. 2^14
// 32-bit slots (64 KB) live on the stack, so concurrent calls share nothing.
// Matches are found through these 4-byte sequences and so start at 4 bytes:
// a 3-byte match saves at most one byte and often gives it back by splitting
// a literal run. (Pieces of a split level 1 match may still be 3 bytes.)
constexpr int kHashLog = 14;
// Each run of 2^kSkipTrigger failed lookups adds one to the search step, so
// incompressible data is skimmed instead of probed at every byte.
constexpr int kSkipTrigger = 6;
// Inputs shorter than this are stored as literals; matching them is not
// worth setting up the table.
constexpr std::size_t kMinCompressLength = 16;
// Far matches cost 4 or more bytes. A 4-byte one would save nothing and
// could split a literal run, breaking the worst-case output bound.
constexpr std::size_t kFarMinMatch = 5;
// Matches stop this many bytes before the end of the input, so every block
// ends with a literal run. The format's original decoder refuses a block
// whose last instruction is a far match (it wants a byte after the two
// distance bytes); ending in literals, as its encoder does, suits every
// reader.
constexpr std::size_t kTailLiterals = 1;

inline std::uint32_t Load32(const u8* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t Load64(const u8* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t Hash(std::uint32_t sequence) {
  return (sequence * 2654435761u) >> (32 - kHashLog);
}

// Number of equal bytes at p and q, stopping at `end` (p runs ahead of q, so
// `end` bounds both). Compares 8 bytes at a time; the first differing byte is
// found from the lowest set bit of the xor (highest on big-endian machines).
inline std::size_t MatchLength(const u8* p, const u8* q, const u8* end) {
  const u8* const start = p;
  while (end - p >= 8) {
    const std::uint64_t diff = Load64(p) ^ Load64(q);
    if (diff != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      return static_cast<std::size_t>(p - start) + (__builtin_clzll(diff) >> 3);
#else
      return static_cast<std::size_t>(p - start) + (__builtin_ctzll(diff) >> 3);
#endif
    }
    p += 8;
    q += 8;
  }
  while (p < end && *p == *q) {
    ++p;
    ++q;
  }
  return static_cast<std::size_t>(p - start);
}

// Writes `n` bytes as literal runs of at most 32 bytes, one control byte each.
inline u8* EmitLiterals(u8* op, const u8* src, std::size_t n) {
  while (n > 0) {
    const std::size_t run = n < kMaxLiteralRun ? n : kMaxLiteralRun;
    *op++ = static_cast<u8>(run - 1);
    std::memcpy(op, src, run);
    op += run;
    src += run;
    n -= run;
  }
  return op;
}

// Level 1 match: 2 bytes, or 3 with the length byte. Matches longer than 264
// bytes become several instructions with the same distance; the split keeps
// every piece at least 3 bytes long. Every instruction is at least one byte
// shorter than the bytes it stands for.
inline u8* EmitMatchLevel1(u8* op, std::size_t length, std::size_t distance) {
  const std::size_t offset = distance - 1;  // 0..8191
  const u8 offset_high = static_cast<u8>(offset >> 8);
  while (length > 0) {
    std::size_t piece = length;
    if (piece > kLevel1MaxMatch) {
      piece = length - kLevel1MaxMatch >= kMinMatch ? kLevel1MaxMatch : length - kMinMatch;
    }
    const std::size_t len = piece - kMinMatch;
    if (len < kShortLenCodes) {
      *op++ = static_cast<u8>(((len + 1) << 5) | offset_high);
    } else {
      *op++ = static_cast<u8>((7 << 5) | offset_high);
      *op++ = static_cast<u8>(len - kShortLenCodes);
    }
    *op++ = static_cast<u8>(offset & 255);
    length -= piece;
  }
  return op;
}

// Level 2 match of any length: long lengths are a run of 255s ended by a
// byte below 255; distances of 8192 and more use the far form.
inline u8* EmitMatchLevel2(u8* op, std::size_t length, std::size_t distance) {
  const bool far = distance > kNearMaxDistance;
  const std::size_t offset = far ? kFarMarker : distance - 1;
  const u8 offset_high = static_cast<u8>(offset >> 8);
  const std::size_t len = length - kMinMatch;
  if (len < kShortLenCodes) {
    *op++ = static_cast<u8>(((len + 1) << 5) | offset_high);
  } else {
    *op++ = static_cast<u8>((7 << 5) | offset_high);
    const std::size_t extra = len - kShortLenCodes;
    const std::size_t full = extra / 255;
    std::memset(op, 255, full);
    op += full;
    *op++ = static_cast<u8>(extra - full * 255);
  }
  *op++ = static_cast<u8>(offset & 255);
  if (far) {
    const std::size_t f = distance - kFarBase;
    *op++ = static_cast<u8>(f >> 8);
    *op++ = static_cast<u8>(f & 255);
  }
  return op;
}

// Greedy LZ77. The output never exceeds length + ceil(length / 32) bytes:
// each match instruction is at least one byte shorter than what it encodes
// and interrupts at most one literal run, which costs at most one extra
// control byte.
template <int kLevel>
std::size_t CompressBlock(const u8* in, std::size_t length, u8* out) {
  constexpr std::size_t kMaxDistance = kLevel == 1 ? kLevel1MaxDistance : kFarMaxDistance;
  const u8* const end = in + length;
  u8* op = out;

  if (length < kMinCompressLength) {
    op = EmitLiterals(op, in, length);
  } else {
    // Slot value 0 (position 0) is a valid candidate; every candidate is
    // verified before use, so stale or colliding slots only cost a miss.
    std::uint32_t table[1u << kHashLog] = {};

    // A match ends at match_end at the latest, leaving the tail to the
    // closing literal run, and starts where 4 bytes can be read before it.
    const u8* const match_end = end - kTailLiterals;
    const u8* const search_end = match_end - 3;
    const u8* anchor = in;  // first byte not yet emitted
    const u8* ip = in + 1;  // the block must open with a literal run
    std::uint32_t misses = 1u << kSkipTrigger;

    while (ip < search_end) {
      const std::uint32_t sequence = Load32(ip);
      std::uint32_t& slot = table[Hash(sequence)];
      const u8* ref = in + slot;
      slot = static_cast<std::uint32_t>(ip - in);

      // Table entries always point behind ip, so distance >= 1.
      const std::size_t distance = static_cast<std::size_t>(ip - ref);
      std::size_t match = 0;
      if (distance <= kMaxDistance && Load32(ref) == sequence) {
        match = 4 + MatchLength(ip + 4, ref + 4, match_end);
        if (kLevel == 2 && distance > kNearMaxDistance && match < kFarMinMatch) match = 0;
      }
      if (match == 0) {
        const std::ptrdiff_t step = misses++ >> kSkipTrigger;
        if (search_end - ip <= step) break;
        ip += step;
        continue;
      }
      misses = 1u << kSkipTrigger;

      // Grow the match backwards over pending literals (skipping may have
      // stepped past its true start). Since ref stays at or after `in` and
      // ip = ref + distance, the first match still starts at in + 1 or
      // later: the block keeps its opening literal.
      while (ip > anchor && ref > in && ip[-1] == ref[-1]) {
        --ip;
        --ref;
        ++match;
      }

      op = EmitLiterals(op, anchor, static_cast<std::size_t>(ip - anchor));
      op = kLevel == 1 ? EmitMatchLevel1(op, match, distance) : EmitMatchLevel2(op, match, distance);
      ip += match;
      anchor = ip;

      // Remember a position just inside the match so that a repeat of its
      // tail can be found again.
      if (ip < search_end) {
        table[Hash(Load32(ip - 2))] = static_cast<std::uint32_t>(ip - 2 - in);
      }
    }
    op = EmitLiterals(op, anchor, static_cast<std::size_t>(end - anchor));
  }

  if (kLevel == 2) out[0] |= kLevel2Bit;
  return static_cast<std::size_t>(op - out);
}

// Copies a match of `length` bytes from `distance` bytes back. When the
// source overlaps the destination, the bytes between src and op already
// form the repeating pattern; copying all of them at once doubles the
// pattern each step, so a long run takes O(log n) memcpy calls.
inline void CopyMatch(u8* op, std::size_t distance, std::size_t length) {
  const u8* const src = op - distance;
  if (distance >= length) {
    std::memcpy(op, src, length);
    return;
  }
  while (length > 0) {
    std::size_t chunk = static_cast<std::size_t>(op - src);
    if (chunk > length) chunk = length;
    std::memcpy(op, src, chunk);
    op += chunk;
    length -= chunk;
  }
}

template <int kLevel>
int DecompressBlock(const u8* in, std::size_t length, u8* out, std::size_t maxout) {
  const u8* ip = in;
  const u8* const in_end = in + length;
  u8* op = out;
  u8* const out_end = out + maxout;

  // The first control byte is a literal run whose top bits held the level.
  std::size_t ctrl = *ip++ & 31;
  for (;;) {
    if (ctrl < 32) {
      const std::size_t run = ctrl + 1;
      if (in_end - ip >= 32 && out_end - op >= 32) {
        // Room on both sides: a fixed-size copy is cheaper than a variable
        // one; the bytes past the run are overwritten by what follows.
        std::memcpy(op, ip, 32);
      } else {
        if (static_cast<std::size_t>(in_end - ip) < run) return 0;
        if (static_cast<std::size_t>(out_end - op) < run) return 0;
        std::memcpy(op, ip, run);
      }
      ip += run;
      op += run;
    } else {
      std::size_t len = (ctrl >> 5) - 1;
      const std::size_t offset_high = (ctrl & 31) << 8;
      if (len == kShortLenCodes) {
        if (kLevel == 1) {
          if (ip >= in_end) return 0;
          len += *ip++;
        } else {
          std::size_t code;
          do {
            if (ip >= in_end) return 0;
            code = *ip++;
            len += code;
            // Stop a long 255 run as soon as it cannot fit, before the sum
            // could grow without bound.
            if (len > maxout) return 0;
          } while (code == 255);
        }
      }
      if (ip >= in_end) return 0;
      const std::size_t code = *ip++;
      std::size_t distance = offset_high + code + 1;
      if (kLevel == 2 && offset_high + code == kFarMarker) {
        if (in_end - ip < 2) return 0;
        distance = ((static_cast<std::size_t>(ip[0]) << 8) | ip[1]) + kFarBase;
        ip += 2;
      }
      len += kMinMatch;
      if (distance > static_cast<std::size_t>(op - out)) return 0;
      if (static_cast<std::size_t>(out_end - op) < len) return 0;
      if (len <= 16 && distance >= 8 && out_end - op >= 16) {
        // Short match: two fixed 8-byte copies. With distance >= 8 the
        // second one only reads bytes that are final by then.
        std::memcpy(op, op - distance, 8);
        std::memcpy(op + 8, op + 8 - distance, 8);
      } else {
        CopyMatch(op, distance, len);
      }
      op += len;
    }
    if (ip >= in_end) break;
    ctrl = *ip++;
  }
  return static_cast<int>(op - out);
}

}  // namespace

extern "C" int fastlz_compress_level(int level, const void* input, int length, void* output) {
  if (level != 1 && level != 2) return 0;
  if (length <= 0 || input == nullptr || output == nullptr) return 0;
  // The worst-case size must be representable in the return value.
  const long long worst = static_cast<long long>(length) + (static_cast<long long>(length) + 31) / 32;
  if (worst > INT_MAX) return 0;

  const u8* in = static_cast<const u8*>(input);
  u8* out = static_cast<u8*>(output);
  const std::size_t n = static_cast<std::size_t>(length);
  const std::size_t written = level == 1 ? CompressBlock<1>(in, n, out) : CompressBlock<2>(in, n, out);
  return static_cast<int>(written);
}

extern "C" int fastlz_compress(const void* input, int length, void* output) {
  return fastlz_compress_level(length < 65536 ? 1 : 2, input, length, output);
}

extern "C" int fastlz_decompress(const void* input, int length, void* output, int maxout) {
  if (length <= 0 || maxout <= 0 || input == nullptr || output == nullptr) return 0;
  const u8* in = static_cast<const u8*>(input);
  u8* out = static_cast<u8*>(output);
  const std::size_t n = static_cast<std::size_t>(length);
  const std::size_t room = static_cast<std::size_t>(maxout);
  switch (in[0] >> 5) {
    case 0:
      return DecompressBlock<1>(in, n, out, room);
    case 1:
      return DecompressBlock<2>(in, n, out, room);
    default:
      return 0;  // unknown level
  }
}
