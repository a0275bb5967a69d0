// OutputNames: file stems and their numbered variants.
#include "OutputNames.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Client {
namespace {

TEST(OutputNamesStemTest, SafeDistinctAndStable) {
  const std::string longUrl = "https://example.com/" + std::string(5000, 'a') + "/end";
  struct Case {
    std::string url;
    std::string slug;  // what comes before the hash
  };
  const std::vector<Case> cases = {
      {"https://Example.COM/Some/Page.html", "example-com-some-page-html"},
      {"https://example.com/some/page.html?a=1&b=2#frag", "example-com-some-page-html"},
      {"https://example.com/some/page.html?a=1&b=3", "example-com-some-page-html"},
      {"http://localhost:8080/", "localhost-8080"},
      {"localhost:8080/x", "localhost-8080-x"},
      {"https://user:secret@example.com/in", "example-com-in"},
      {"https://example.com/caf%C3%A9/%2E%2E/x", "example-com-caf-x"},
      {"https://пример.рф/путь", "page"},
      {"file:///etc/passwd", "etc-passwd"},
      {"../../x", "x"},
      {"..", "page"},
      {"http:///", "page"},
      {"", "page"},
      {"about:blank", "blank"},
      // A '%' that starts no escape is an ordinary character.
      {"https://example.com/%g1%%41", "example-com-g1-a"},
      {longUrl, "example-com-" + std::string(OutputNames::kMaxSlug - 12, 'a')},
  };
  std::set<std::string> stems;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    const std::string stem = OutputNames::Stem(c.url);
    EXPECT_EQ(stem, OutputNames::Stem(c.url));
    ASSERT_EQ(stem.size(), c.slug.size() + 17) << stem;
    EXPECT_EQ(stem.substr(0, c.slug.size()), c.slug);
    EXPECT_EQ(stem[c.slug.size()], '-');
    EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", c.slug.size() + 1), std::string::npos) << stem;
    EXPECT_EQ(stem.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << stem;
    EXPECT_NE(stem.front(), '-');
    stems.insert(stem);
  }
  EXPECT_EQ(stems.size(), cases.size()) << "distinct URLs must get distinct stems";
  // These two share their hash's halves folded to 32 bits.
  EXPECT_NE(OutputNames::Stem("https://example.com/p?q=61257"), OutputNames::Stem("https://example.com/p?q=123752"));
  // Files of earlier runs keep their names: the hash is the URL's FNV-1a.
  EXPECT_EQ(OutputNames::Stem("https://example.com/a?b=1"), "example-com-a-f68ca5e2a04d55c0");
}

TEST(OutputNamesClaimTest, LaterClaimsOfAUrlAreNumbered) {
  OutputNames names;
  const std::string stem = OutputNames::Stem("https://example.org/a");
  EXPECT_EQ(names.Claim("https://example.org/a"), stem);
  EXPECT_EQ(names.Claim("https://example.org/a"), stem + "-2");
  EXPECT_EQ(names.Claim("https://example.org/b"), OutputNames::Stem("https://example.org/b"));
  EXPECT_EQ(names.Claim("https://example.org/a"), stem + "-3");
  // Another writer starts afresh.
  EXPECT_EQ(OutputNames().Claim("https://example.org/a"), stem);
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
