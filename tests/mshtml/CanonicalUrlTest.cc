/*
 * Tests CanonicalUrl::Of: two spellings of the same page must map to equal text, pages that differ
 * must keep differing, and malformed text must come back without an exception.
 */
#include "CanonicalUrl.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Each URL as a request may write it, beside the form the browser reports
// for the same page (as Chromium writes it).
TEST(CanonicalUrlTest, TheBrowsersFormAndTheWrittenOneAgree) {
  const struct {
    const char* written;
    const char* reported;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"HTTP://EXAMPLE.org/Page", "http://example.org/Page"},
      {"http://example.org:80/", "http://example.org/"},
      {"https://example.org:443/a", "https://example.org/a"},
      {"http://example.org:/a", "http://example.org/a"},
      {"http://x.invalid/#a", "http://x.invalid/"},
      {"http://example.org/a b?q=1 2", "http://example.org/a%20b?q=1%202"},
      {"http://example.org/%7euser/%e2%82%ac", "http://example.org/~user/%E2%82%AC"},
      {"http://example.org/\xe2\x82\xac", "http://example.org/%E2%82%AC"},
      {"http://example.org/a/./b/../c", "http://example.org/a/c"},
      {"http://example.org\\a\\b", "http://example.org/a/b"},
      {"http://user:pw@Example.org/", "http://user:pw@example.org/"},
      {"http://[::1]:80/", "http://[::1]/"},
      {"Data:text/html,<p>x</p>", "data:text/html,%3Cp%3Ex%3C/p%3E"},
      {"about:blank", "about:blank"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalUrl::Of(c.written), CanonicalUrl::Of(c.reported)) << c.written;
  }
}

TEST(CanonicalUrlTest, DifferentPagesStayDifferent) {
  const struct {
    const char* a;
    const char* b;
  } cases[] = {
      {"http://example.org/Page", "http://example.org/page"},  // paths keep their case
      {"http://example.org:8080/", "http://example.org/"},
      {"https://example.org/", "http://example.org/"},
      {"http://example.org/a?x=1", "http://example.org/a?x=2"},
      {"http://example.org/a%2Fb", "http://example.org/a/b"},  // an encoded slash is not a slash
      {"http://example.org/a/", "http://example.org/a"},
  };
  // Each pair differs in one part that the canonical form must keep, such as the case of the path,
  // a non-default port or a trailing slash.
  for (const auto& c : cases) {
    EXPECT_NE(CanonicalUrl::Of(c.a), CanonicalUrl::Of(c.b)) << c.a << " " << c.b;
  }
}

TEST(CanonicalUrlTest, OddTextsDoNotFail) {
  // Includes a port too long for any integer type and a lone or broken percent escape; none of
  // these may throw.
  for (const char* text : {"", ":", "http:", "http://", "%", "%4", "%zz", "http://h:99999999999999999999/", "#only"}) {
    EXPECT_NO_THROW(CanonicalUrl::Of(text)) << text;
  }
  // The one literal result: a percent sign without two hex digits after it is itself escaped, so
  // "%zz" becomes "%25zz".
  EXPECT_EQ(CanonicalUrl::Of("%zz"), "%25zz");
}

}  // namespace
