/*
 * Tests two holder templates. ViewHolder hands out a const view of the image it owns, and that
 * view follows the image's row stride; with no image it hands out a 0 by 0 view. StringHolder lets
 * copies share one buffer, and the buffer is destroyed only when the last copy goes.
 */
#include <string>
#include <vector>

#include <boost/gil/typedefs.hpp>
#include <gtest/gtest.h>

#include "StringHolder.h"
#include "TestImage.h"
#include "ViewHolder.h"

namespace Kuvo {
namespace Browser {
namespace {

using Testing::TestImage;

TEST(HolderTest, ViewFollowsTheImagesRowStride) {
  ViewHolder<TestImage, boost::gil::rgb8c_view_t> holder;
  holder.image.reset(new TestImage(2, 3, 8));
  const boost::gil::rgb8c_view_t view = holder.GetView();
  ASSERT_EQ(view.width(), 2);
  ASSERT_EQ(view.height(), 3);
  // TestImage pixel (x, y) is (x, y, 200); padding bytes are 0xEE.
  EXPECT_EQ(boost::gil::at_c<0>(view(1, 2)), 1);
  EXPECT_EQ(boost::gil::at_c<1>(view(1, 2)), 2);
  // Reads row 1, so the row stride matters here: if the view stepped rows without the padding, it
  // would land on a 0xEE byte instead of 200.
  EXPECT_EQ(boost::gil::at_c<2>(view(0, 1)), 200);
}

TEST(HolderTest, EmptyHolderGivesTheEmptyView) {
  const ViewHolder<TestImage, boost::gil::bgr8c_view_t> holder;
  EXPECT_EQ(holder.GetView().width(), 0);
  EXPECT_EQ(holder.GetView().height(), 0);
}

// Each destruction bumps the caller's counter, so the test sees exactly when StringHolder releases
// the buffer.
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
  // Clearing the vector drops the last copy, which destroys the buffer exactly once.
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
