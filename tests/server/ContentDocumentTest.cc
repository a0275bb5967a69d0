#include "ContentDocument.h"

#include <string>

#include <gtest/gtest.h>

#include "LocalFileServer.h"

namespace Kuvo {
namespace Server {
namespace {

// The <base> goes after a byte order mark and a doctype (and what may come
// before a doctype), never in front of them; its value is escaped.
TEST(ContentDocumentTest, BaseGoesAfterTheDoctype) {
  const std::string base = "<base href=\"http://a/\">";
  const struct {
    const char* name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"doctype", "<!DOCTYPE html><html><p>x", "<!DOCTYPE html>" + base + "<html><p>x"},
      {"lower-case doctype with ids",
       "<!doctype html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"x.dtd\">\n<p>",
       "<!doctype html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"x.dtd\">" + base + "\n<p>"},
      {"spaces, comments and an XML declaration first",
       " \n<?xml version=\"1.0\"?><!-- a > b --><!DOCTYPE html><p>",
       " \n<?xml version=\"1.0\"?><!-- a > b --><!DOCTYPE html>" + base + "<p>"},
      {"byte order mark", "\xEF\xBB\xBF<!DOCTYPE html><p>", "\xEF\xBB\xBF<!DOCTYPE html>" + base + "<p>"},
      {"no doctype", "\xEF\xBB\xBF<p>x</p>", "\xEF\xBB\xBF" + base + "<p>x</p>"},
      {"a doctype after an element is none", "<p><!DOCTYPE html>", base + "<p><!DOCTYPE html>"},
      {"an unended comment", "<!-- <!DOCTYPE html>", base + "<!-- <!DOCTYPE html>"},
      {"empty", "", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentDocument::WithBase(c.content, "http://a/"), c.expected);
  }
  EXPECT_EQ(ContentDocument::WithBase("<p>", "http://a/?x=\"><script>&y=<"),
            "<base href=\"http://a/?x=&quot;&gt;&lt;script&gt;&amp;y=&lt;\"><p>");
}

// The caller sees the base URL, or about:blank, for the document's own
// loopback address, and any other URL as it is.
TEST(ContentDocumentTest, ShownHidesTheLoopbackAddress) {
  Client::LocalFileServer server;
  const ContentDocument withBase(server, "<p>", "https://example.org/a/");
  const ContentDocument withoutBase(server, "<p>", "");
  ASSERT_EQ(withBase.Address().rfind("http://127.0.0.1:" + std::to_string(server.Port()) + "/", 0), 0u);
  EXPECT_NE(withBase.Address(), withoutBase.Address());
  EXPECT_EQ(withBase.Shown(withBase.Address()), "https://example.org/a/");
  EXPECT_EQ(withBase.Shown(withBase.Address() + "#part"), "https://example.org/a/");
  EXPECT_EQ(withoutBase.Shown(withoutBase.Address()), "about:blank");
  EXPECT_EQ(withBase.Shown("https://example.org/next"), "https://example.org/next");
  EXPECT_EQ(withBase.Shown(withoutBase.Address()), withoutBase.Address());
}

}  // namespace
}  // namespace Server
}  // namespace Kuvo
