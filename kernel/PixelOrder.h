// Reordering of 8-bit three-channel pixels between red-green-blue and
// blue-green-red (the same operation both ways).
#ifndef KUVO_KERNEL_PIXELORDER_H
#define KUVO_KERNEL_PIXELORDER_H

#include <cstddef>

namespace Kuvo {
namespace Browser {

// Writes `pixels` pixels of `in` to `out` with the first and third channel
// swapped. The buffers must not overlap.
void SwapRedAndBlue(const unsigned char* in, unsigned char* out, std::size_t pixels);

}  // namespace Browser
}  // namespace Kuvo

#endif
