#include "CookieStore.h"

#include <string>

#include <gtest/gtest.h>

#include "ChromiumHarness.h"
#include "FixtureServer.h"

namespace Kuvo {
namespace Platform {
namespace {

class CookieStoreTest : public Testing::ChromiumHarness {
 protected:
  Testing::FixtureServer server_;
};

// Cookies set for a URL reach the site from every page of the process.
TEST_F(CookieStoreTest, CookiesReachTheSiteFromEveryControl) {
  CookieStore store(*pipe_);
  EXPECT_TRUE(store.InternetSetCookie(server_.Url("/cookies"), "a=1"));
  EXPECT_TRUE(store.InternetSetCookie(server_.Url("/cookies"), " b=2"));  // a piece after "; "
  EXPECT_FALSE(store.InternetSetCookie("about:blank", "c=3"));
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    const std::string session = OpenPage();
    Load(session, server_.Url("/cookies"));
    EXPECT_EQ(Evaluate(session, "document.getElementById('cookies').textContent"), "a=1; b=2");
  }
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
