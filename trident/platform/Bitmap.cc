/*
 * Decodes a PNG into Bitmap's padded blue-green-red layout with libspng. FromPng reads the header
 * and rejects sizes outside kMaxSide and kMaxPixels before allocating, then fills zeroed, padded
 * rows. An interlaced image is decoded whole into a scratch RGB buffer and copied row by row; any
 * other is decoded one row at a time. Each row passes through Browser::SwapRedAndBlue on its way
 * into the pixels, and each failure goes through Fail.
 */
#include "Bitmap.h"

#include <cstring>
#include <memory>

#include <spng.h>

#include "PixelOrder.h"

namespace Kuvo {
namespace Platform {

namespace {

// Frees the libspng context on every return path of FromPng.
struct ContextDeleter {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

// Appends libspng's message only for a nonzero code, and returns false so that callers can return
// its result directly.
bool Fail(const std::string& reason, int code, std::string* error) {
  *error = reason + (code != 0 ? std::string(": ") + spng_strerror(code) : std::string());
  return false;
}

}  // namespace

bool Bitmap::FromPng(const std::string& png, Bitmap* out, std::string* error) {
  *out = Bitmap();
  const std::unique_ptr<spng_ctx, ContextDeleter> context(spng_ctx_new(0));
  if (!context) {
    return Fail("PNG decoder unavailable", 0, error);
  }
  // libspng's own limits guard the chunks; the image size is checked below.
  spng_set_crc_action(context.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  int code = spng_set_png_buffer(context.get(), png.data(), png.size());
  spng_ihdr header;
  if (code == 0) {
    code = spng_get_ihdr(context.get(), &header);
  }
  if (code != 0) {
    return Fail("not a PNG image", code, error);
  }
  // The product is taken in size_t, so two large sides cannot wrap around before the kMaxPixels
  // check.
  if (header.width == 0 || header.height == 0 || header.width > kMaxSide || header.height > kMaxSide ||
      std::size_t(header.width) * header.height > kMaxPixels) {
    return Fail("PNG image of " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                    " pixels is out of range",
                0, error);
  }
  Bitmap bitmap;
  bitmap.width_ = static_cast<int>(header.width);
  bitmap.height_ = static_cast<int>(header.height);
  // For example, a width of 5 gives 15 pixel bytes and a stride of 16, which leaves one byte of
  // padding.
  bitmap.stride_ = StrideOf(bitmap.width_);
  bitmap.pixels_.assign(bitmap.stride_ * bitmap.height_, 0);  // padding stays zero
  const std::size_t rowBytes = 3 * std::size_t(header.width);
  if (header.interlace_method != SPNG_INTERLACE_NONE) {
    // Interlaced rows arrive by pass: decode the whole image first.
    std::vector<unsigned char> rgb(rowBytes * header.height);
    code = spng_decode_image(context.get(), rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0);
    if (code != 0) {
      return Fail("PNG image cannot be decoded", code, error);
    }
    for (std::size_t y = 0; y < header.height; ++y) {
      Browser::SwapRedAndBlue(&rgb[y * rowBytes], &bitmap.pixels_[y * bitmap.stride_], header.width);
    }
    *out = std::move(bitmap);
    return true;
  }
  code = spng_decode_image(context.get(), nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE);
  if (code != 0) {
    return Fail("PNG image cannot be decoded", code, error);
  }
  std::vector<unsigned char> row(rowBytes);
  for (;;) {
    spng_row_info info;
    code = spng_get_row_info(context.get(), &info);
    if (code == SPNG_EOI) {
      break;
    }
    if (code == 0) {
      code = spng_decode_row(context.get(), row.data(), row.size());
    }
    // spng_decode_row answers SPNG_EOI for the last row, which still holds data, so that row is
    // written before the loop ends.
    if (code != 0 && code != SPNG_EOI) {
      return Fail("PNG image is corrupt", code, error);
    }
    Browser::SwapRedAndBlue(row.data(), &bitmap.pixels_[info.row_num * bitmap.stride_], header.width);
    if (code == SPNG_EOI) {
      break;
    }
  }
  *out = std::move(bitmap);
  return true;
}

}  // namespace Platform
}  // namespace Kuvo
