// The embedded page scripts (PageScripts.h): the texts decoded at start-up
// are exactly the .js sources.
#include "PageScripts.h"

#include <string>

#include <gtest/gtest.h>

#include "ReadAll.h"

namespace Kuvo {
namespace Browser {
namespace {

TEST(PageScriptsTest, EmbeddedTextsAreTheScriptSources) {
  const struct {
    const QByteArray& embedded;
    const char* source;
  } cases[] = {
      {SCRIPT_GET_HTML, "BodySerializer.js"},
      {SCRIPT_PROCESS_COORDINATE, "RegionScript.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string source = Testing::ReadAll(std::string(KUVO_PAGE_SCRIPTS_DIR) + "/" + c.source);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(c.embedded.toStdString(), source);
  }
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
