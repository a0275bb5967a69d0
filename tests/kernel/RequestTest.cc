/*
 * These tests build Request records in a 64 KiB shared-memory segment through a channel. They
 * check how option tables become text entries in a named map, and how that map is attached again
 * and destroyed. They also check which tables and result names are refused without leaving
 * anything behind, and how ServerRequest copies a record into ordinary strings. Each test destroys
 * every record it makes, so the segment ends empty.
 */
#include "Request.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Channel.h"
#include "ScopedSegment.h"
#include "ServerRequest.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Browser {
namespace {

using Interprocess::ScopedSegment;
using Interprocess::Segment;

typedef Interprocess::Channel<Segment, Request> RequestChannel;

// Copies the shared map into std::string pairs through c_str, so tests compare plain strings; map
// must not be null.
std::map<std::string, std::string> Entries(const Request::OptionMap* map) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : *map) {
    entries[entry.first.c_str()] = entry.second.c_str();
  }
  return entries;
}

class RequestTest : public Testing::ShmTest {
 protected:
  // The 65536-byte size matters: the 70000-byte cookie case below relies on it being too small.
  RequestTest() : segment_(Name("Requests"), 65536) {}

  // The URL and WebKit kind are fixed; only the result name and table vary, and the name decides
  // the map's name.
  RequestChannel::Ptr Make(const std::string& resultName, const Request::OptionTable& table) {
    return RequestChannel::CreateValuePtr(segment_.Get(), segment_.Get(), "http://127.0.0.1/", resultName,
                                          table, ProgramKind::WebKit);
  }

  // The map is named resultName + "OptionMap", so an empty result name gives the map called plain
  // "OptionMap".
  bool HasMap(const std::string& resultName) {
    return segment_.Get().find<Request::OptionMap>((resultName + "OptionMap").c_str()).first != nullptr;
  }

  ScopedSegment segment_;
};

// Bools become "0" or "1", ints their decimal text, and byte strings pass unchanged. "Snapshot"
// and "frobnicate" are dropped without an error.
TEST_F(RequestTest, OptionsTravelInTheirTextForms) {
  const Request::OptionTable table = {
      {"snapshot", false},          {"coordinate", true},        {"keep", -5},
      {"vorn", true},               {"delay", 0},                {"post", std::string("a=1&b=2")},
      {"script", std::string("")},  {"cookie", std::string("a=1; b=2")},
      {"disable", std::string("Images,java")},
      {"auth", std::string("u:p")}, {"headers", std::string("A: 1\nB: 2")},
      {"user_agent", std::string("Agent/1")},
      {"Snapshot", 7},              // keys are case-sensitive: not an option
      {"frobnicate", std::string("x")},  // not an option
  };
  auto request = Make("r1", table);
  const std::map<std::string, std::string> expected = {
      {"snapshot", "0"}, {"coordinate", "1"}, {"keep", "-5"},      {"vorn", "1"},
      {"delay", "0"},    {"post", "a=1&b=2"}, {"script", ""},      {"cookie", "a=1; b=2"},
      {"disable", "Images,java"}, {"auth", "u:p"}, {"headers", "A: 1\nB: 2"}, {"user_agent", "Agent/1"},
  };
  EXPECT_EQ(Entries(request->options), expected);
  request->Destroy(segment_.Get());
}

// The MsHtml kind and the Trident option list must both keep auth and keep, giving the same two
// entries.
TEST_F(RequestTest, TheMsHtmlOptionListCarriesCredentials) {
  const Request::OptionTable table = {{"auth", std::string("user:secret")}, {"keep", 10}};
  auto byKind = RequestChannel::CreateValuePtr(segment_.Get(), segment_.Get(), "http://127.0.0.1/", "r1",
                                               table, ProgramKind::MsHtml);
  auto byList = RequestChannel::CreateValuePtr(segment_.Get(), segment_.Get(), "http://127.0.0.1/", "r2",
                                               table, Option::TridentOptions());
  const std::map<std::string, std::string> expected = {{"auth", "user:secret"}, {"keep", "10"}};
  EXPECT_EQ(Entries(byKind->options), expected);
  EXPECT_EQ(Entries(byList->options), expected);
  byKind->Destroy(segment_.Get());
  byList->Destroy(segment_.Get());
}

TEST_F(RequestTest, OptionMapLifecycle) {
  auto request = Make("r1", {});
  EXPECT_FALSE(request->IsEmpty());
  EXPECT_TRUE(request->options->empty());

  // With the pointer cleared, AttachOptions has only the result name to find the map by.
  request->options = nullptr;  // as after crossing to another process
  request->AttachOptions(segment_.Get());
  ASSERT_NE(request->options, nullptr);
  EXPECT_TRUE(HasMap("r1"));

  request->Destroy(segment_.Get());
  EXPECT_EQ(request->options, nullptr);
  EXPECT_FALSE(HasMap("r1"));
  // After Destroy, options stays null, and neither a second Destroy nor AttachOptions brings the
  // map back.
  request->Destroy(segment_.Get());  // a second Destroy does nothing
  request->AttachOptions(segment_.Get());
  EXPECT_EQ(request->options, nullptr);
}

TEST_F(RequestTest, TheStopSentinelHasTheMapCalledOptionMap) {
  auto sentinel = Make("", {});
  EXPECT_TRUE(sentinel->IsEmpty());
  EXPECT_TRUE(HasMap(""));
  sentinel->Destroy(segment_.Get());
  EXPECT_FALSE(HasMap(""));
  // A record made with no URL, name or table is also the empty stop sentinel.
  EXPECT_TRUE(RequestChannel::CreateValuePtr(segment_.Get(), segment_.Get())->IsEmpty());
}

TEST_F(RequestTest, IllegalOptionValuesLeaveNothingBehind) {
  struct Case {
    const char* key;
    boost::any value;
  };
  const Case cases[] = {
      {"keep", std::string("2000")},  // text for an int
      {"snapshot", 1},                // int for a bool
      {"delay", 1.5},                 // double for an int
      {"delay", 5L},                  // long for a 32-bit int
      {"post", "a=1"},                // a C string is not a byte string
      {"cookie", std::string(70000, 'c')},  // no room in the segment
  };
  // Both counts are taken once and rechecked after every case, so each refused table must free all
  // it placed.
  const auto namedBefore = segment_.Get().get_num_named_objects();
  const auto freeBefore = segment_.Get().get_free_memory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Request::OptionTable table = {{c.key, c.value}};
    try {
      Make("r1", table);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      // The message ends with the offending key, e.g. "Illegal option or option value: keep".
      EXPECT_EQ(std::string(error.what()), std::string("Illegal option or option value: ") + c.key);
    }
    EXPECT_EQ(segment_.Get().get_num_named_objects(), namedBefore);
    EXPECT_EQ(segment_.Get().get_free_memory(), freeBefore);
  }
}

TEST_F(RequestTest, ConstructionFailures) {
  auto first = Make("r1", {});
  // The second record's map name "r1OptionMap" is already taken, so construction throws.
  EXPECT_THROW(Make("r1", {}), boost::interprocess::interprocess_exception) << "shared result name";
  first->Destroy(segment_.Get());

  try {
    // One character too many: the refusal's message must contain "491".
    Make(std::string(492, 'n'), {});
    FAIL() << "a 492-character result name was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("491"), std::string::npos);
  }
  // Neither the duplicate nor the overlong name may leave a named object.
  EXPECT_EQ(segment_.Get().get_num_named_objects(), 0u);
}

TEST_F(RequestTest, ServerRequestCopiesUpToTheFirstNul) {
  const Request::OptionTable table = {{"post", std::string("a\0b", 3)}, {"delay", 5}};
  auto request = RequestChannel::CreateValuePtr(segment_.Get(), segment_.Get(), std::string("http://h/\0x", 11),
                                                std::string("r1"), table, ProgramKind::WebKit);
  request->AttachOptions(segment_.Get());
  const ServerRequest copy(request->url, request->resultName, request->options);
  request->Destroy(segment_.Get());
  // The copy is checked only after the record and its map are gone, so it must own its strings.
  request.reset();

  EXPECT_EQ(copy.url, "http://h/");
  EXPECT_EQ(copy.resultName, "r1");
  const ServerRequest::Options expected = {{"post", "a"}, {"delay", "5"}};
  EXPECT_EQ(copy.options, expected);

  const Request::String url("http://h/", segment_.Get().get_segment_manager());
  // A null option map gives an empty option set rather than a failure.
  const ServerRequest withoutMap(url, url, nullptr);
  EXPECT_TRUE(withoutMap.options.empty());
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
