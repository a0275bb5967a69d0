// Bitmap::FromPng against PNG images written by another encoder (Qt's).
#include "Bitmap.h"

#include <string>

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

namespace Kuvo {
namespace Platform {
namespace {

// Encodes `image` as PNG bytes through Qt, so FromPng is fed files from an encoder other than its
// own.
std::string Png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::string(bytes.constData(), bytes.size());
}

// The blue, green and red bytes of pixel (x, y), counted from the top.
std::string Bgr(const Bitmap& bitmap, int x, int y) {
  // Rows start Stride() bytes apart and each pixel takes 3 bytes, so pixel (2, 1) starts at
  // Stride() + 6.
  const unsigned char* p = bitmap.Pixels() + y * bitmap.Stride() + 3 * x;
  return std::string(reinterpret_cast<const char*>(p), 3);
}

TEST(BitmapTest, PngImagesBecomeTopDownPaddedBlueGreenRedRows) {
  struct Case {
    const char* name;
    QImage::Format format;
    int width;
    int height;
  } const cases[] = {
      {"RGB", QImage::Format_RGB888, 3, 2},
      {"RGBA (alpha dropped)", QImage::Format_ARGB32, 5, 4},
      {"16 bits a channel", QImage::Format_RGBA64, 4, 3},
      {"one column: rows of 4 bytes", QImage::Format_RGB32, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QImage image(c.width, c.height, c.format);
    image.fill(Qt::white);
    image.setPixelColor(0, 0, QColor(255, 0, 0));                      // top left red
    image.setPixelColor(c.width - 1, c.height - 1, QColor(0, 0, 255));  // bottom right blue
    Bitmap bitmap;
    std::string error;
    ASSERT_TRUE(Bitmap::FromPng(Png(image), &bitmap, &error)) << error;
    EXPECT_EQ(bitmap.Width(), c.width);
    EXPECT_EQ(bitmap.Height(), c.height);
    // For width 5 the 15 pixel bytes of a row sit in a stride that is a multiple of 4; the loop
    // below requires every byte past them in each row to be zero.
    EXPECT_EQ(bitmap.Stride() % 4, 0u);
    // Red in blue-green-red order reads 00 00 ff; finding it in row 0 also shows that the rows run
    // from the top.
    EXPECT_EQ(Bgr(bitmap, 0, 0), std::string("\x00\x00\xff", 3));
    EXPECT_EQ(Bgr(bitmap, c.width - 1, c.height - 1), std::string("\xff\x00\x00", 3));
    if (c.height > 1) EXPECT_EQ(Bgr(bitmap, 0, 1), "\xff\xff\xff");
    for (int y = 0; y < c.height; ++y) {
      for (std::size_t pad = 3 * c.width; pad < bitmap.Stride(); ++pad) {
        EXPECT_EQ(bitmap.Pixels()[y * bitmap.Stride() + pad], 0) << "padding of row " << y;
      }
    }
  }
}

TEST(BitmapTest, BrokenOrAbsurdImagesAreRefused) {
  QImage image(64, 64, QImage::Format_RGB888);
  image.fill(Qt::green);
  const std::string png = Png(image);
  std::string truncated = png.substr(0, png.size() / 2);
  std::string corrupt = png;
  corrupt[png.size() / 2] ^= 0x55;  // inside the image data: its checksum fails
  std::string huge = png;
  // The header's width (bytes 16 to 19) set to 2^24, its checksum fixed up
  // so that only the size is wrong.
  huge[16] = 1;
  huge[17] = huge[18] = huge[19] = 0;
  std::string hugeWithCrc = huge;
  {
    // CRC-32 as PNG defines it, over the header chunk's type and data (bytes 12 to 28), so that
    // the edited width is the only thing wrong with the file.
    unsigned long crc = 0xffffffffUL;
    for (std::size_t i = 12; i < 29; ++i) {
      crc ^= static_cast<unsigned char>(huge[i]);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320UL & (0 - (crc & 1)));
    }
    crc ^= 0xffffffffUL;
    // The checksum goes big-endian into bytes 29 to 32, right after the header data.
    for (int k = 0; k < 4; ++k) hugeWithCrc[29 + k] = static_cast<char>((crc >> (24 - 8 * k)) & 0xff);
  }
  // Every input, the empty one included, must fail with an error text and leave the bitmap empty.
  for (const std::string& bad : {std::string(), std::string("not a png"), truncated, corrupt, hugeWithCrc}) {
    Bitmap bitmap;
    std::string error;
    EXPECT_FALSE(Bitmap::FromPng(bad, &bitmap, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(bitmap.Empty());
  }
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
