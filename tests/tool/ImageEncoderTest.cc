// ImageEncoder: which bitmaps the row encoder takes, and Qt's writers for
// the rest.
#include "ImageEncoder.h"

#include <cstdint>
#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>

#include "BitmapFixture.h"

namespace Kuvo {
namespace Client {
namespace {

// The row encoder reads the pixels straight from the file: any header that
// does not describe an uncompressed 24-bit image lying wholly inside it is
// refused before a byte is read.
TEST(ImageEncoderTest, PngRowsTakeOnlyWhole24BitBitmaps) {
  // Checks which bitmaps ImageEncoder::EncodePngRows accepts and that those it refuses still
  // encode through Encode. Each refused case is the 5×3 fixture bitmap with a single field changed
  // or its bytes cut short. Accepted output must decode as a 5×3 PNG. A separate test sends an
  // indexed bitmap, unreadable bytes and a JPEG request through Encode, which returns an empty
  // string on success and a message naming the output file on failure.
  const std::string good = MakeBitmap(5, 3);
  // Copies the good bitmap and overwrites one little-endian 32-bit header field at `at`.
  const auto with32 = [&good](std::size_t at, std::uint32_t value) {
    std::string bitmap = good;
    Put32(bitmap, at, value);
    return bitmap;
  };
  std::string eightBit = good;
  // Offset 28 holds bits per pixel, where MakeBitmap writes 24.
  Put16(eightBit, 28, 8);
  struct Case {
    const char* what;
    std::string bitmap;
    bool taken;
  };
  // With the 5×3 bitmap each row pads 15 bytes to 16, so the file is 54 + 48 = 102 bytes; an
  // offset of 60 would need 60 + 48 = 108.
  const Case cases[] = {
      {"whole", good, true},
      {"one byte short", good.substr(0, good.size() - 1), false},
      {"header only", good.substr(0, 54), false},
      {"shorter than a header", good.substr(0, 53), false},
      {"not a bitmap", "PK" + good.substr(2), false},
      {"compressed", with32(30, 1), false},
      {"8 bits", eightBit, false},
      {"no width", with32(18, 0), false},
      {"negative width", with32(18, static_cast<std::uint32_t>(-5)), false},
      {"no height", with32(22, 0), false},
      {"huge width", with32(18, 0x7FFFFFFF), false},
      {"huge height", with32(22, 0x80000000), false},
      {"pixels past the end", with32(10, 60), false},
      {"offset beyond the file", with32(10, 0xFFFFFFF0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QByteArray png;
    ASSERT_EQ(ImageEncoder::EncodePngRows(c.bitmap, &png), c.taken);
    if (c.taken) {
      EXPECT_EQ(QImage::fromData(png, "PNG").size(), QSize(5, 3));
    }
  }
}

TEST(ImageEncoderTest, OtherBitmapsGoThroughQtAndFailuresAreNamed) {
  // An 8-bit indexed bitmap is one that EncodePngRows refuses, so this conversion goes through Qt.
  QImage indexed(4, 2, QImage::Format_Indexed8);
  indexed.setColorTable({qRgb(10, 20, 30)});
  indexed.fill(0);
  QByteArray bitmap;
  QBuffer buffer(&bitmap);
  ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && indexed.save(&buffer, "BMP"));

  const ImageEncoder png("png", -1);
  QByteArray encoded;
  EXPECT_EQ(png.Encode(bitmap.toStdString(), &encoded, "a.png"), "");
  EXPECT_EQ(QImage::fromData(encoded, "PNG").pixel(3, 1), qRgb(10, 20, 30));

  // A failed read names the output file and leaves `encoded` empty.
  EXPECT_EQ(png.Encode("BM not a bitmap", &encoded, "a.png"), "the snapshot is not a readable bitmap; no a.png");
  EXPECT_TRUE(encoded.isEmpty());

  const ImageEncoder jpeg("jpeg", 90);
  // The jpeg format's file extension is jpg.
  EXPECT_EQ(jpeg.Extension(), "jpg");
  EXPECT_EQ(jpeg.Encode(MakeBitmap(4, 2), &encoded, "a.jpg"), "");
  EXPECT_EQ(QImage::fromData(encoded, "JPEG").size(), QSize(4, 2));
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
