// DocumentFormat: which answers are saved and read as XML.
#include "DocumentFormat.h"

#include <gtest/gtest.h>

namespace Kuvo {
namespace Client {
namespace {

// Checks DocumentFormat::IsXml against leading text of answers, each paired with whether a bitmap
// came with it. Leading whitespace, HTML doctypes, comments, an empty or plain-text body, and a
// body serialization all read as HTML. An XML declaration, a byte-order mark before a non-HTML
// root, an svg root, a non-HTML doctype, or a root that merely begins with "html" all read as XML.
// Having a bitmap forces HTML.
TEST(DocumentFormatTest, XmlOrHtml) {
  struct Case {
    const char* content;
    bool hasBitmap;
    bool xml;
  };
  const Case cases[] = {
      {"<html><body></body></html>", false, false},
      {"  \n<!DOCTYPE html><html></html>", false, false},
      {"<!doctype HTML PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\"><html>", false, false},
      {"<body region=\"0,400,0,0\"><div></div></body>", false, false},  // a body serialization
      {"<!-- note --><HTML>", false, false},
      {"", false, false},
      {"plain text", false, false},
      {"<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"/>", false, true},
      {"\xEF\xBB\xBF<rss version=\"2.0\"><channel/></rss>", false, true},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", false, true},
      {"<!DOCTYPE note SYSTEM \"note.dtd\"><note/>", false, true},
      {"<htmlfoo/>", false, true},
      {"<rss version=\"2.0\"/>", true, false},  // a snapshot means an HTML page
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DocumentFormat::IsXml(c.content, c.hasBitmap), c.xml) << c.content;
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
