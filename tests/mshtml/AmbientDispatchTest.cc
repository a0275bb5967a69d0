// The download-control flag word of the `disable` option, as the browser
// control reads it from the ambient-property object.
#include "AmbientDispatch.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Option.h"

namespace {

using Kuvo::Platform::DISP_E_MEMBERNOTFOUND;
using Kuvo::Platform::DISPID_AMBIENT_DLCONTROL;
using Kuvo::Platform::S_OK;

// Each case parses an option text with Option::Disable::Parse and expects FlagsFor of the words to
// equal the whole flag word; the last case matches "images,javascript", so letter case and repeats
// must not change the result.
TEST(AmbientDispatchTest, TheFlagWordFollowsTheOptionsWords) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"images,javascript", 0x400400E0}, {"images", 0x40040060},    {"unknown words", 0x40040070},
      {"flash", 0x40040670},             {"sound", 0x40040030},     {"java", 0x40040170},
      {"JavaScript images images", 0x400400E0},  // lower-cased; a repeat counts once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::vector<std::string> words;
    // Parse must accept every text here, including one made of unknown words.
    ASSERT_TRUE(Kuvo::Browser::Option::Disable::Parse(c.first, words));
    EXPECT_EQ(CAmbientDispatch::FlagsFor(words), c.second);
  }
}

TEST(AmbientDispatchTest, OnlyTheDownloadControlIsAnswered) {
  CAmbientDispatch ambient;
  ambient.m_downloadFlags = 0x40040060;
  // Starts at 7 so the test can tell whether Invoke wrote the out-value: the answered member
  // overwrites it, while an unknown member must leave it as it was.
  long value = 7;
  EXPECT_EQ(ambient.Invoke(DISPID_AMBIENT_DLCONTROL, &value), S_OK);
  EXPECT_EQ(value, 0x40040060);
  value = 7;
  EXPECT_EQ(ambient.Invoke(-5513, &value), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(value, 7);
}

}  // namespace
