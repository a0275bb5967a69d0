// Kuvo::Client::ImageEncoder: turns a page's snapshot (a complete BMP file,
// as the hosts send it) into the image file render_client writes: PNG, JPEG
// or BMP.
//
// PNG goes through EncodePngRows when the bitmap is an uncompressed 24-bit
// one (what the hosts send), else through Qt's writer at quality 70 (zlib
// level 2); JPEG and BMP always through Qt's writers, JPEG at the quality
// given (-1: Qt's default).
//
// Thread safety: the object is immutable; Encode and the static functions
// may be called from several threads at once.
#ifndef KUVO_CLIENT_TOOL_IMAGEENCODER_H
#define KUVO_CLIENT_TOOL_IMAGEENCODER_H

#include <string>
#include <utility>

class QByteArray;

namespace Kuvo {
namespace Client {

class ImageEncoder {
 public:
  // `format`: "png", "jpeg" or "bmp".
  ImageEncoder(std::string format, int quality) : format_(std::move(format)), quality_(quality) {}

  const std::string& Format() const { return format_; }
  // The file name extension, without the dot: "jpg" for JPEG.
  std::string Extension() const;

  // `bitmap` in the encoder's format in `*encoded`; returns an empty string,
  // or the reason it cannot be encoded (ending "no <name>"), with
  // `*encoded` left empty.
  std::string Encode(const std::string& bitmap, QByteArray* encoded, const std::string& name) const;

  // The 24-bit BMP `bitmap` as PNG, a row at a time straight from the
  // bitmap (zlib level 3, two cheap filters): several times faster than
  // Qt's writer on page images, and no second full image exists. False for
  // a bitmap it does not take (the caller may fall back to Qt).
  static bool EncodePngRows(const std::string& bitmap, QByteArray* encoded);

 private:
  std::string format_;
  int quality_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_TOOL_IMAGEENCODER_H
