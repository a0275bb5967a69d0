/*
 * Tests ServerOptionGetter over the WebKit and Trident option lists. InitValue fills a record with
 * each option's initial value, and GetOption then reads name/text pairs into it, parsing each text
 * by the option's type. A name that is absent, or text that does not parse, leaves the initial
 * value. Also tests the Disable word list, the Headers parser and HeaderSafe.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Option.h"
#include "ServerOptionGetter.h"

namespace Kuvo {
namespace Browser {
namespace {

typedef ServerOptionGetter<Option::WebKitOptions> Getter;

// InitValue runs first, so any option GetOption does not set keeps its initial value.
Getter::Record Read(const ServerRequest::Options& options) {
  Getter::Record record;
  Getter::InitValue(record);
  Getter::GetOption(record, options);
  return record;
}

TEST(OptionTest, AbsentOptionsKeepTheirInitialValues) {
  const Getter::Record record = Read({});
  EXPECT_TRUE(Option::Get<Option::Snapshot>(record));
  EXPECT_FALSE(Option::Get<Option::Coordinate>(record));
  EXPECT_EQ(Option::Get<Option::Keep>(record), 2000);
  EXPECT_FALSE(Option::Get<Option::Vorn>(record));
  EXPECT_EQ(Option::Get<Option::Delay>(record), 100);
  EXPECT_EQ(Option::Get<Option::Post>(record), "");
  EXPECT_EQ(Option::Get<Option::Script>(record), "");
  EXPECT_EQ(Option::Get<Option::Cookie>(record), "");
  EXPECT_EQ(Option::Get<Option::Disable>(record), "");

  // Auth is read only through the Trident option list.
  ServerOptionGetter<Option::TridentOptions>::Record trident;
  ServerOptionGetter<Option::TridentOptions>::InitValue(trident);
  ServerOptionGetter<Option::TridentOptions>::GetOption(trident, {{"auth", "u:p"}});
  EXPECT_EQ(Option::Get<Option::Auth>(trident), "u:p");
}

TEST(OptionTest, BoolTexts) {
  struct Case {
    const char* text;
    bool vorn;  // initial value false
  } const cases[] = {
      {"1", true}, {"0", false}, {"+1", true}, {"001", true}, {"-0", false},
      {"true", false}, {"2", false}, {"-1", false}, {" 1", false}, {"1 ", false}, {"", false},
  };
  // "1", "0", a sign and leading zeros read as 1 or 0. The false results cannot show whether other
  // text was refused, since the initial value is already false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Option::Get<Option::Vorn>(Read({{"vorn", c.text}})), c.vorn);
  }
  // Snapshot starts true, so this shows that "false" is refused and leaves the initial value; "0"
  // is accepted as false.
  EXPECT_TRUE(Option::Get<Option::Snapshot>(Read({{"snapshot", "false"}})));
  EXPECT_FALSE(Option::Get<Option::Snapshot>(Read({{"snapshot", "0"}})));
}

// Only a whole decimal int with an optional single sign is accepted. "2147483648" overflows and
// keeps 100, as do spaces, units, decimals and hex.
TEST(OptionTest, IntTexts) {
  struct Case {
    const char* text;
    int delay;  // initial value 100
  } const cases[] = {
      {"0", 0},        {"250", 250},     {"-5", -5},       {"+7", 7},       {"007", 7},
      {"2147483647", 2147483647},        {"-2147483648", -2147483647 - 1},
      {"2147483648", 100}, {"100ms", 100}, {" 5", 100},    {"5 ", 100},     {"", 100},
      {"-", 100},      {"+", 100},       {"+-5", 100},     {"--5", 100},    {"1.5", 100},
      {"0x10", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Option::Get<Option::Delay>(Read({{"delay", c.text}})), c.delay);
  }
}

TEST(OptionTest, ABadTextDoesNotStopTheOthers) {
  const Getter::Record record =
      Read({{"delay", "soon"}, {"keep", "5"}, {"post", ""}, {"script", " x "}, {"Keep", "9"}});
  EXPECT_EQ(Option::Get<Option::Delay>(record), 100);
  EXPECT_EQ(Option::Get<Option::Keep>(record), 5);
  EXPECT_EQ(Option::Get<Option::Post>(record), "");
  EXPECT_EQ(Option::Get<Option::Script>(record), " x ");
}

// Words are split on commas, trimmed and lower-cased, with empty ones dropped. They are appended
// after what the vector already holds, and Parse returns true in every case shown.
TEST(OptionTest, DisableParse) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } const cases[] = {
      {"Images, JavaScript", {"images", "javascript"}},
      {"flash", {"flash"}},
      {",, ,", {}},
      {"", {}},
      {" java,,sound ", {"java", "sound"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> words = {"kept"};
    EXPECT_TRUE(Option::Disable::Parse(c.text, words));
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(words, expected);
  }
}

// Header lines as the hosts read them: anything that could add a header
// line of its own, or is no header at all, is refused with the reason.
TEST(OptionTest, HeaderLines) {
  typedef std::vector<std::pair<std::string, std::string>> Pairs;
  struct Case {
    std::string text;
    bool good;
    Pairs headers;
    std::string why;
  } const cases[] = {
      {"", true, {}, ""},
      {"X-A: 1\nAccept-Language:  de-CH \t\n\n", true, {{"X-A", "1"}, {"Accept-Language", "de-CH"}}, ""},
      {"X-A: 1\r\nX-B:2\r\n", true, {{"X-A", "1"}, {"X-B", "2"}}, ""},
      {"X-Empty:", true, {{"X-Empty", ""}}, ""},
      {"X-A: a: b", true, {{"X-A", "a: b"}}, ""},
      {"NoColon", false, {}, "no ':' in \"NoColon\""},
      {": value", false, {}, "\"\" is not a header name"},
      {"Bad Name: 1", false, {}, "\"Bad Name\" is not a header name"},
      {"X-A: 1\rInjected: 2", false, {}, "a CR or NUL in \"X-A\""},
      {std::string("X-A: 1\0X-B: 2", 13), false, {}, "a CR or NUL in \"X-A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Pairs headers = {{"Kept", "1"}};
    std::string why;
    EXPECT_EQ(Option::Headers::Parse(c.text, headers, &why), c.good);
    EXPECT_EQ(why, c.why);
    Pairs expected = {{"Kept", "1"}};
    expected.insert(expected.end(), c.headers.begin(), c.headers.end());
    EXPECT_EQ(headers, expected) << "appended in order, or nothing on failure";
  }
  // HeaderSafe refuses any CR, LF or NUL in a value.
  EXPECT_TRUE(Option::HeaderSafe("Mozilla/5.0 (X11)"));
  for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(Option::HeaderSafe(bad));
  }
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
