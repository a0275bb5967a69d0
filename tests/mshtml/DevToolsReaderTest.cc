// DevToolsReader on byte streams cut at every size: the NUL framing, the
// messages it drops or repairs, and the buffer's growth and return.
#include "DevToolsReader.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Platform {
namespace {

using nlohmann::json;

// Feeds `stream` to `reader` in reads of at most `chunk` bytes.
std::vector<json> Feed(DevToolsReader& reader, const std::string& stream, std::size_t chunk) {
  std::deque<json> messages;
  for (std::size_t at = 0; at < stream.size();) {
    const boost::asio::mutable_buffer space = reader.Space();
    const std::size_t bytes = std::min({chunk, space.size(), stream.size() - at});
    std::memcpy(space.data(), stream.data() + at, bytes);
    reader.Received(bytes, messages);
    at += bytes;
  }
  return std::vector<json>(messages.begin(), messages.end());
}

TEST(DevToolsReaderTest, MessagesComeOutWholeHoweverTheReadsCutThem) {
  const std::string stream = std::string("{\"id\":1,\"result\":{}}") + '\0' +
                             "[1,2]" + '\0' +                        // not an object: dropped
                             "{\"id\":" + '\0' +                     // not JSON: dropped
                             "{\"text\":\"a\\ud800b\\ud83d\\ude00\\\\ud800\"}" + '\0' +
                             "{\"method\":\"Page.loadEventFired\"}" + '\0' +
                             "{\"id\":2";  // incomplete: kept for the next read
  const std::vector<json> expected = {
      {{"id", 1}, {"result", json::object()}},
      {{"text", "a\xEF\xBF\xBD" "b\xF0\x9F\x98\x80\\ud800"}},
      {{"method", "Page.loadEventFired"}},
  };
  for (const std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(17), stream.size()}) {
    SCOPED_TRACE(chunk);
    DevToolsReader reader;
    EXPECT_EQ(Feed(reader, stream, chunk), expected);
    // The incomplete message's start waited in the buffer.
    EXPECT_EQ(Feed(reader, std::string(",\"result\":{}}") + '\0', chunk),
              std::vector<json>({{{"id", 2}, {"result", json::object()}}}));
  }
}

TEST(DevToolsReaderTest, HugeMessageGrowsTheBufferWhichShrinksOnceItIsOut) {
  DevToolsReader reader;
  const std::string huge = "{\"data\":\"" + std::string(DevToolsReader::kShrinkAbove + 1000, 'x') + "\"}";
  const std::vector<json> messages = Feed(reader, huge + '\0' + "{\"id\":1}" + '\0', 1 << 20);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["data"].get_ref<const std::string&>().size(), DevToolsReader::kShrinkAbove + 1000);
  EXPECT_EQ(messages[1], json({{"id", 1}}));
  EXPECT_GT(reader.Capacity(), DevToolsReader::kShrinkAbove);
  EXPECT_GE(reader.Space().size(), DevToolsReader::kMinRead);
  EXPECT_EQ(reader.Capacity(), DevToolsReader::kInitialBuffer);
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
