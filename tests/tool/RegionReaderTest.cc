// RegionReader: the elements carrying a region attribute, read from HTML as
// a browser reads it and from XML.
#include "RegionReader.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Client {
namespace {

// "tag#id top,right,bottom,left" per element ("tag ..." without an id),
// joined by "; ".
std::string Describe(const std::vector<Region>& regions) {
  std::string text;
  for (const Region& region : regions) {
    text += text.empty() ? "" : "; ";
    text += region.tag + (region.id ? "#" + *region.id : "") + " " + std::to_string(region.top) + "," +
            std::to_string(region.right) + "," + std::to_string(region.bottom) + "," + std::to_string(region.left);
  }
  return text;
}

TEST(RegionReaderTest, FindsRegionsInMarkup) {
  const std::string html =
      "<!DOCTYPE html><html><head><title>a <b region=\"1,1,1,1\"></title>"
      "<script>var s = '<p region=\"9,9,9,9\">';</script></head>"
      "<BODY REGION=\"0,400,300,0\"><!-- <i region=\"5,5,5,5\"> -->"
      "<div id=\"a&amp;b\" title='x > y' region=\" 20 , 110 , 70 , -10 \"><br/>"
      "<img src=/a/b.png region=1,2,3,4>"
      "<span region=\"1,2,3\">bad</span><span region=\"a,b,c,d\">bad</span>"
      "<p id=\"first\" id=\"second\" region=\"7,8,9,10\" region=\"0,0,0,0\"></p>"
      "<textarea><em region=\"6,6,6,6\"></textarea>"
      "</div></body></html>";
  const std::vector<Region> found = RegionReader::Find(html, false);
  struct Expected {
    std::string tag;
    std::optional<std::string> id;
    long long top, right, bottom, left;
  };
  const std::vector<Expected> expected = {
      {"body", std::nullopt, 0, 400, 300, 0},
      {"div", "a&b", 20, 110, 70, -10},
      {"img", std::nullopt, 1, 2, 3, 4},
      {"p", "first", 7, 8, 9, 10},
  };
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].tag, expected[i].tag);
    EXPECT_EQ(found[i].id, expected[i].id);
    EXPECT_EQ(found[i].top, expected[i].top);
    EXPECT_EQ(found[i].right, expected[i].right);
    EXPECT_EQ(found[i].bottom, expected[i].bottom);
    EXPECT_EQ(found[i].left, expected[i].left);
  }

  // XML keeps the case of names, knows CDATA and has no raw-text elements.
  const std::vector<Region> xml = RegionReader::Find(
      "<Doc><![CDATA[<a region=\"1,1,1,1\">]]><title><Item region=\"1,2,3,4\"/></title></Doc>", true);
  ASSERT_EQ(xml.size(), 1u);
  EXPECT_EQ(xml[0].tag, "Item");

  // Markup cut off inside a tag yields what came before it.
  EXPECT_EQ(RegionReader::Find("<p region=\"1,2,3,4\"><div region=\"5,6,7,8", false).size(), 1u);
  EXPECT_EQ(RegionReader::Find("<p title=\"unterminated region=\"1,2,3,4\">", false).size(), 0u);
}

TEST(RegionReaderTest, ReadsHtmlAsABrowserDoes) {
  struct Case {
    const char* markup;
    const char* found;
  };
  const Case cases[] = {
      {"<div id='a b' region='1,2,3,4'></div>", "div#a b 1,2,3,4"},
      {"<div id=main region=1,2,3,4></div>", "div#main 1,2,3,4"},
      {"<div id=\"\" region=\"1,2,3,4\"></div>", "div# 1,2,3,4"},
      // Named references, with and without the semicolon a browser lets
      // go, and where it keeps them as text (before '=' or a letter).
      {"<div id=\"caf&eacute;&amp;co&copy 2\" region=\"1,2,3,4\"></div>", "div#café&co© 2 1,2,3,4"},
      {"<div id=\"?a=1&copy=2&ampx\" region=\"1,2,3,4\"></div>", "div#?a=1&copy=2&ampx 1,2,3,4"},
      {"<div id=\"&#65;&#x42;&#X1F600;\" region=\"1,2,3,4\"></div>", "div#AB😀 1,2,3,4"},
      // Invalid code points become U+FFFD; 0x80 is read as windows-1252.
      {"<div id=\"&#0;&#xD800;&#x110000;&#x80;\" region=\"1,2,3,4\"></div>", "div#\uFFFD\uFFFD\uFFFD€ 1,2,3,4"},
      {"<div region=\"1&#44;2,3,4\"></div>", "div 1,2,3,4"},
      {"<div title=\"a > b\" id=x region=\"1,2,3,4\"></div>", "div#x 1,2,3,4"},
      {"<div title='<p region=\"9,9,9,9\">' region=\"1,2,3,4\"></div>", "div 1,2,3,4"},
      {"<script>document.write('<div region=\"1,2,3,4\">');</script><p region=\"5,6,7,8\">", "p 5,6,7,8"},
      {"<script>var s = \"</p><div region='1,2,3,4'>\";</script>", ""},
      {"<style>/* <div region=\"1,2,3,4\"> */</style>", ""},
      {"<body><noscript><div region=\"1,2,3,4\"></div></noscript>", ""},
      {"<My-Widget id=w region=\"1,2,3,4\"></My-Widget>", "my-widget#w 1,2,3,4"},
      {"<svg><rect region=\"1,2,3,4\"/></svg>", "rect 1,2,3,4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(RegionReader::Find(c.markup, false)), c.found) << c.markup;
  }
}

// Pages nest deeper than a thread's stack would take a recursive walk.
TEST(RegionReaderTest, DeepNesting) {
  constexpr int kDepth = 200000;
  std::string html = "<body>";
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += "<b region=\"1,2,3,4\"></b>";
  EXPECT_EQ(Describe(RegionReader::Find(html, false)), "b 1,2,3,4");
}

TEST(RegionReaderTest, ReadsXml) {
  struct Case {
    const char* markup;
    const char* found;
  };
  const Case cases[] = {
      {"<r xmlns:svg=\"u\"><svg:rect id=\"a&amp;b&#233;\" region=\"1,2,3,4\"/></r>", "svg:rect#a&bé 1,2,3,4"},
      {"<x:Doc><x:Item region=\"1,2,3,4\"/></x:Doc>", "x:Item 1,2,3,4"},  // prefix never declared
      {"<r xmlns:s=\"u\"><a s:region=\"1,2,3,4\" s:id=\"no\"/></r>", ""},
      {"<Doc><a region=\"1,2,3,4\"/><b region=\"5,6,7,8", "a 1,2,3,4"},
      {"<Doc><a region=\"1,2,3,4\"/><b region=\"5,6,7,8\"></c></Doc>", "a 1,2,3,4; b 5,6,7,8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(RegionReader::Find(c.markup, true)), c.found) << c.markup;
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
