// PageRecord: the bytes of a results.jsonl line, which readers of earlier
// runs' files rely on.
#include "PageRecord.h"

#include <string>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Client {
namespace {

// Each expected string lists the keys in alphabetical order, nested ones included, so any change
// to the key order in ToJson breaks these byte-for-byte comparisons.
TEST(PageRecordTest, LineBytes) {
  PageRecord timeout;
  timeout.requestedUrl = "https://example.org/";
  timeout.kind = "timeout";
  timeout.milliseconds = 300000;
  // Fields left unset come out as null rather than being left out, so every line carries the same
  // nine top-level keys.
  EXPECT_EQ(timeout.ToJson(),
            "{\"bytes\":{\"bmp\":null,\"document\":null,\"image\":null,\"png\":null,\"regions\":null},"
            "\"error\":null,"
            "\"files\":{\"bmp\":null,\"document\":null,\"image\":null,\"png\":null,\"regions\":null},"
            "\"finalUrl\":null,\"kind\":\"timeout\",\"lastModified\":null,\"milliseconds\":300000,"
            "\"status\":null,\"url\":\"https://example.org/\"}");

  PageRecord page;
  // The valid two-byte é stays as it is, while the lone 0xFF byte is written as EF BF BD, the
  // UTF-8 form of U+FFFD.
  page.requestedUrl = "https://example.org/caf\xC3\xA9?q=\xFF";  // not UTF-8 at the end
  page.kind = "failed";
  page.milliseconds = 12;
  page.finalUrl = "https://example.org/\"quoted\"";
  page.status = 404;
  page.lastModified = "03/14/2024 09:26:53";
  // One File fills both image and png, so both keys under files and under bytes carry s.png and
  // 1234.
  page.image = page.png = PageRecord::File{"s.png", 1234};
  // A zero size is written as 0, which is distinct from the null of an absent file.
  page.document = PageRecord::File{"s.html", 0};
  page.error = "write failed: line\nbreak";
  // The quotes in finalUrl and the newline in error come out escaped as \" and \n.
  EXPECT_EQ(page.ToJson(),
            "{\"bytes\":{\"bmp\":null,\"document\":0,\"image\":1234,\"png\":1234,\"regions\":null},"
            "\"error\":\"write failed: line\\nbreak\","
            "\"files\":{\"bmp\":null,\"document\":\"s.html\",\"image\":\"s.png\",\"png\":\"s.png\",\"regions\":null},"
            "\"finalUrl\":\"https://example.org/\\\"quoted\\\"\",\"kind\":\"failed\","
            "\"lastModified\":\"03/14/2024 09:26:53\",\"milliseconds\":12,\"status\":404,"
            "\"url\":\"https://example.org/caf\xC3\xA9?q=\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
