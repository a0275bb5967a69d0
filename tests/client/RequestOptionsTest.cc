#include "RequestOptions.h"

#include <string>

#include <boost/any.hpp>
#include <gtest/gtest.h>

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
  const Browser::Request::OptionTable table = options.ToTable();
  EXPECT_EQ(table.size(), 10u);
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

  RequestOptions one;
  one.delay = 250;
  const Browser::Request::OptionTable single = one.ToTable();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(boost::any_cast<int>(single.at("delay")), 250);
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
