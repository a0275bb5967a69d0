#include <string>
#include <vector>

#include <boost/gil/typedefs.hpp>
#include <gtest/gtest.h>

#include "StringHolder.h"
#include "ViewHolder.h"

namespace Kuvo {
namespace Browser {
namespace {

// An image with the QImage interface the holder relies on; rows padded to
// a stride wider than the pixels.
struct PaddedImage {
  PaddedImage(int width, int height, int stride) : w(width), h(height), s(stride), bits(stride * height) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < 3 * width; ++x) {
        bits[y * stride + x] = static_cast<unsigned char>(10 * y + x);
      }
    }
  }
  int width() const { return w; }
  int height() const { return h; }
  int bytesPerLine() const { return s; }
  const unsigned char* constBits() const { return bits.data(); }

  int w, h, s;
  std::vector<unsigned char> bits;
};

TEST(HolderTest, ViewFollowsTheImagesRowStride) {
  ViewHolder<PaddedImage, boost::gil::rgb8c_view_t> holder;
  holder.image.reset(new PaddedImage(2, 3, 8));
  const boost::gil::rgb8c_view_t view = holder.GetView();
  ASSERT_EQ(view.width(), 2);
  ASSERT_EQ(view.height(), 3);
  EXPECT_EQ(boost::gil::at_c<0>(view(1, 2)), 10 * 2 + 3);  // row 2, second pixel, red
  EXPECT_EQ(boost::gil::at_c<2>(view(0, 1)), 10 * 1 + 2);
}

TEST(HolderTest, EmptyHolderGivesTheEmptyView) {
  const ViewHolder<PaddedImage, boost::gil::bgr8c_view_t> holder;
  EXPECT_EQ(holder.GetView().width(), 0);
  EXPECT_EQ(holder.GetView().height(), 0);
}

struct CountedBuffer : std::string {
  explicit CountedBuffer(const char* text, int* destroyed) : std::string(text), destroyed(destroyed) {}
  ~CountedBuffer() { ++*destroyed; }
  int* destroyed;
};

TEST(HolderTest, LastCopyOfAStringHolderDestroysTheBuffer) {
  int destroyed = 0;
  std::vector<StringHolder<CountedBuffer>> kept;
  {
    StringHolder<CountedBuffer> engineSide(new CountedBuffer("page", &destroyed));
    kept.push_back(engineSide);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_STREQ(kept.front().Data(), "page");
  kept.clear();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
