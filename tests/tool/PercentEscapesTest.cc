#include "PercentEscapes.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Client {
namespace {

// Decode refuses a text with a malformed escape; DecodeValid keeps such a
// '%' and decodes the rest. Both answer bytes as sent.
TEST(PercentEscapesTest, StrictAndLenientDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> strict;
    std::string lenient;
  };
  const Case cases[] = {
      {"a%41b%2f", std::string("aAb/"), "aAb/"},
      {"a+b%2B", std::string("a+b+"), "a+b+"},
      {"%e9%00x", std::string("\xe9\0x", 3), std::string("\xe9\0x", 3)},
      {"%g1", std::nullopt, "%g1"},
      {"%%41", std::nullopt, "%A"},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"", std::string(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEscapes::Decode(c.text), c.strict) << c.text;
    EXPECT_EQ(PercentEscapes::DecodeValid(c.text), c.lenient) << c.text;
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
