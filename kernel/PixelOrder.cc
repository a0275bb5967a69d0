#include "PixelOrder.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define KUVO_HAVE_SSSE3_PATH 1
#endif

namespace Kuvo {
namespace Browser {

namespace {

void SwapPortable(const unsigned char* in, unsigned char* out, std::size_t bytes) {
  for (std::size_t x = 0; x < bytes; x += 3) {
    const unsigned char first = in[x];
    out[x] = in[x + 2];
    out[x + 1] = in[x + 1];
    out[x + 2] = first;
  }
}

#ifdef KUVO_HAVE_SSSE3_PATH
// Five pixels per 16-byte shuffle; the 16th byte written is overwritten by
// the next step, and the tail goes through the portable loop.
__attribute__((target("ssse3"))) void SwapSsse3(const unsigned char* in, unsigned char* out, std::size_t bytes) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  std::size_t x = 0;
  for (; x + 16 <= bytes; x += 15) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_shuffle_epi8(block, order));
  }
  SwapPortable(in + x, out + x, bytes - x);
}
#endif

}  // namespace

void SwapRedAndBlue(const unsigned char* in, unsigned char* out, std::size_t pixels) {
#ifdef KUVO_HAVE_SSSE3_PATH
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    SwapSsse3(in, out, 3 * pixels);
    return;
  }
#endif
  SwapPortable(in, out, 3 * pixels);
}

}  // namespace Browser
}  // namespace Kuvo
