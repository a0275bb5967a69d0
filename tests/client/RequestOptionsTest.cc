#include "RequestOptions.h"

#include <functional>
#include <optional>
#include <string>

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include "ClientError.h"

namespace Kuvo {
namespace Client {
namespace {

TEST(RequestOptionsTest, TableHoldsExactlyTheSetFieldsWithTheirTypes) {
  EXPECT_TRUE(RequestOptions().ToTable().empty());

  RequestOptions options;
  options.snapshot = false;
  options.coordinate = true;
  options.vorn = true;
  options.keep = 0;
  options.delay = -5;
  options.post = "";
  options.script = "document.title";
  options.cookie = "a=1; b=2";
  options.disable = "images,java";
  options.auth = "user:secret";
  options.headers = "X-A: 1";
  options.userAgent = "Agent/1";
  const Browser::Request::OptionTable table = options.ToTable();
  EXPECT_EQ(table.size(), 12u);
  // Values of another type would make the request record refuse them.
  EXPECT_EQ(boost::any_cast<bool>(table.at("snapshot")), false);
  EXPECT_EQ(boost::any_cast<bool>(table.at("coordinate")), true);
  EXPECT_EQ(boost::any_cast<bool>(table.at("vorn")), true);
  EXPECT_EQ(boost::any_cast<int>(table.at("keep")), 0);
  EXPECT_EQ(boost::any_cast<int>(table.at("delay")), -5);
  EXPECT_EQ(boost::any_cast<std::string>(table.at("post")), "");
  EXPECT_EQ(boost::any_cast<std::string>(table.at("script")), "document.title");
  EXPECT_EQ(boost::any_cast<std::string>(table.at("cookie")), "a=1; b=2");
  EXPECT_EQ(boost::any_cast<std::string>(table.at("disable")), "images,java");
  EXPECT_EQ(boost::any_cast<std::string>(table.at("auth")), "user:secret");
  EXPECT_EQ(boost::any_cast<std::string>(table.at("headers")), "X-A: 1");
  EXPECT_EQ(boost::any_cast<std::string>(table.at("user_agent")), "Agent/1");

  RequestOptions one;
  one.delay = 250;
  const Browser::Request::OptionTable single = one.ToTable();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(boost::any_cast<int>(single.at("delay")), 250);
}

// Values that could add header lines of their own never leave the library;
// the error names the option.
TEST(RequestOptionsTest, CheckRefusesWhatCouldNotGoIntoAHeader) {
  struct Case {
    std::function<void(RequestOptions&)> set;
    std::string error;  // empty: accepted
  } const cases[] = {
      {[](RequestOptions&) {}, ""},
      {[](RequestOptions& o) { o.headers = "X-A: 1\nX-B: 2"; }, ""},
      {[](RequestOptions& o) { o.headers = "X-A 1"; }, "headers: no ':' in \"X-A 1\""},
      {[](RequestOptions& o) { o.headers = "X-A: 1\rX-B: 2"; }, "headers: a CR or NUL in \"X-A\""},
      {[](RequestOptions& o) { o.userAgent = "A\r\nX-B: 2"; }, "user_agent: a CR, LF or NUL in the user agent"},
      {[](RequestOptions& o) { o.auth = std::string("u:p\0", 4); }, "auth: a CR, LF or NUL in the credentials"},
      {[](RequestOptions& o) { o.networkIdle = -1; }, "network_idle: below 0"},
      {[](RequestOptions& o) { o.waitTimeout = -1; }, "wait_timeout: below 0"},
      {[](RequestOptions& o) { o.clip = "1,2,3"; }, "clip: not x,y,width,height in whole pixels"},
      {[](RequestOptions& o) { o.scale = 0; }, "scale: not 1 to 3"},
      {[](RequestOptions& o) { o.cookie = "a=1\r\nX-B: 2"; }, "cookie: a CR, LF or NUL in the cookies"},
      {[](RequestOptions& o) { o.blockTypes = "image,video"; },
       "block_types: unknown type \"video\" (use image, media, font, stylesheet, script)"},
      {[](RequestOptions& o) {
         o.pdf = true;
         o.pdfRanges = "3-1";
       },
       "pdf_ranges: \"3-1\" is out of order: ranges go up and do not overlap"},
      {[](RequestOptions& o) { o.pdfMargins = "20cm"; }, "pdf_margins: the margins leave no room on the paper"},
  };
  for (const Case& c : cases) {
    RequestOptions options;
    c.set(options);
    if (c.error.empty()) {
      EXPECT_NO_THROW(options.Check());
      continue;
    }
    try {
      options.Check();
      ADD_FAILURE() << "accepted; expected " << c.error;
    } catch (const ClientError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

// A caller's time-out bounds the waits with room left for the answer; a
// request without waits, or with its own bound, keeps what it has.
TEST(RequestOptionsTest, BoundWaitsLeavesRoomForTheAnswer) {
  struct Case {
    std::function<void(RequestOptions&)> set;
    int timeoutMs;
    std::optional<int> waitTimeout;
  } const cases[] = {
      {[](RequestOptions&) {}, 30000, std::nullopt},
      {[](RequestOptions& o) { o.waitForSelector = ""; }, 30000, std::nullopt},
      {[](RequestOptions& o) { o.waitForSelector = "#a"; }, 30000, 25000},
      {[](RequestOptions& o) { o.waitFor = "x"; }, 5000, 4000},
      {[](RequestOptions& o) { o.networkIdle = 500; }, 330000, 325000},
      {[](RequestOptions& o) { o.networkIdle = 500; }, 1, 1},
      {[](RequestOptions& o) {
         o.waitFor = "x";
         o.waitTimeout = 7;
       },
       30000, 7},
  };
  for (const Case& c : cases) {
    RequestOptions options;
    c.set(options);
    options.BoundWaits(c.timeoutMs);
    EXPECT_EQ(options.waitTimeout, c.waitTimeout) << c.timeoutMs;
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
