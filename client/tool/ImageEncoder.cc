/*
 * Converts a BMP snapshot into the chosen format: PNG first tries a row-by-row libspng encoder
 * that reads the BMP header itself; any bitmap it refuses, and all JPEG and BMP output, go through
 * QImage and Qt's writers into a QBuffer over the caller's QByteArray.
 */
#include "ImageEncoder.h"

#include <climits>
#include <cstdint>
#include <memory>

#include <spng.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace Kuvo {
namespace Client {

namespace {

// Qt's PNG quality 70 is zlib level 2: several times faster than the
// default level on large snapshots, with files still far smaller than a
// raw bitmap.
constexpr int kPngQuality = 70;
// The zlib level of EncodePngRows.
constexpr int kPngCompressionLevel = 3;

// libspng's write callback appends each piece of output to the QByteArray given as user data;
// returning 0 reports success.
int StreamToByteArray(spng_ctx*, void* user, void* data, std::size_t length) {
  static_cast<QByteArray*>(user)->append(static_cast<const char*>(data), static_cast<int>(length));
  return 0;
}

// Callers check for at least 54 bytes first, which covers every header offset read here.
std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

}  // namespace

std::string ImageEncoder::Extension() const { return format_ == "jpeg" ? "jpg" : format_; }

std::string ImageEncoder::Encode(const std::string& bitmap, QByteArray* encoded, const std::string& name) const {
  if (format_ == "png" && EncodePngRows(bitmap, encoded)) {
    return std::string();
  }
  // EncodePngRows may have appended part of a PNG before failing, so the output is emptied before
  // Qt's path starts.
  encoded->clear();
  QImage image;
  // loadFromData takes an int length, so a bitmap above INT_MAX stays unloaded and is reported as
  // unreadable.
  if (bitmap.size() <= static_cast<std::size_t>(INT_MAX)) {
    image.loadFromData(reinterpret_cast<const uchar*>(bitmap.data()), static_cast<int>(bitmap.size()), "BMP");
  }
  if (image.isNull()) {
    return "the snapshot is not a readable bitmap; no " + name;
  }
  const QByteArray format = QByteArray::fromStdString(format_).toUpper();
  const int quality = format_ == "png" ? kPngQuality : quality_;
  QBuffer buffer(encoded);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format.constData(), quality)) {
    encoded->clear();
    return "cannot encode the snapshot as " + format_ + "; no " + name;
  }
  return std::string();
}

bool ImageEncoder::EncodePngRows(const std::string& bitmap, QByteArray* encoded) {
  // Only an uncompressed bitmap (compression field at 30 is zero) with 24 bits per pixel (low half
  // of offset 28) is taken; anything else falls back to Qt.
  if (bitmap.size() < 54 || bitmap[0] != 'B' || bitmap[1] != 'M' || Le32(bitmap, 30) != 0 ||
      (Le32(bitmap, 28) & 0xFFFF) != 24) {
    return false;
  }
  const std::uint32_t offset = Le32(bitmap, 10);
  const std::int32_t width = static_cast<std::int32_t>(Le32(bitmap, 18));
  const std::int32_t rawHeight = static_cast<std::int32_t>(Le32(bitmap, 22));
  const bool bottomUp = rawHeight > 0;
  const std::uint64_t height = bottomUp ? rawHeight : -static_cast<std::int64_t>(rawHeight);
  // BMP rows are padded to four bytes: a width of 5 gives 15 bytes, rounded up to 16.
  const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * 3 + 3) & ~std::uint64_t(3);
  // All pixel rows must fit after the data offset; the product is taken in 64 bits, so it cannot
  // wrap.
  if (width <= 0 || height == 0 || offset > bitmap.size() || rowBytes * height > bitmap.size() - offset) {
    return false;
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_ihdr header = {};
  header.width = static_cast<std::uint32_t>(width);
  header.height = static_cast<std::uint32_t>(height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (!context || spng_set_png_stream(context.get(), &StreamToByteArray, encoded) != 0 ||
      spng_set_ihdr(context.get(), &header) != 0 ||
      spng_set_option(context.get(), SPNG_IMG_COMPRESSION_LEVEL, kPngCompressionLevel) != 0 ||
      // Two cheap filters: page images compress as well as with all five,
      // in far less time.
      spng_set_option(context.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP | SPNG_FILTER_CHOICE_SUB) != 0 ||
      spng_encode_image(context.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
    return false;
  }
  std::string row(static_cast<std::size_t>(width) * 3, '\0');
  for (std::uint64_t y = 0; y < height; ++y) {
    // A bottom-up bitmap stores the last image row first, so output row y reads stored row
    // height-1-y.
    const char* bgr = bitmap.data() + offset + rowBytes * (bottomUp ? height - 1 - y : y);
    for (std::size_t x = 0; x < row.size(); x += 3) {
      row[x] = bgr[x + 2];
      row[x + 1] = bgr[x + 1];
      row[x + 2] = bgr[x];
    }
    const int status = spng_encode_row(context.get(), row.data(), row.size());
    // libspng reports SPNG_EOI after the final row; only there does it count as success.
    if (status != 0 && !(status == SPNG_EOI && y + 1 == height)) {
      return false;
    }
  }
  return true;
}

}  // namespace Client
}  // namespace Kuvo
