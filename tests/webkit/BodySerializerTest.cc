// The body serializer page script (SCRIPT_GET_HTML, BodySerializer.js), run
// in a real QtWebKit page.
#include <ostream>
#include <string>

#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include "PageScripts.h"
#include "WebPageHarness.h"

namespace Kuvo {
namespace Browser {
namespace {

using Testing::WebPageHarness;

// Loads `page` and answers the serializer's value; fails the test when the
// page does not load or the script yields no text.
QString Serialize(WebPageHarness& harness, const QString& page) {
  EXPECT_TRUE(harness.Load(page));
  const QVariant value = harness.Eval(SCRIPT_GET_HTML);
  EXPECT_EQ(value.type(), QVariant::String);
  return value.toString();
}

struct SerializerCase {
  const char* name;
  const char* page;
  const char* expected;
};

void PrintTo(const SerializerCase& c, std::ostream* os) { *os << c.name; }

class BodySerializerTest : public ::testing::TestWithParam<SerializerCase> {};

TEST_P(BodySerializerTest, Output) {
  WebPageHarness harness;
  EXPECT_EQ(Serialize(harness, QString::fromUtf8(GetParam().page)).toStdString(),
            GetParam().expected);
}

const SerializerCase kCases[] = {
    {"DivWithAttributeAndEscapedTextThenBr",
     "<body><div class=\"c\">a &lt; b</div><br></body>",
     "<body><div class=\"c\">a &lt; b</div><br /></body>"},
    {"WhiteSpaceOnlyParagraphRemovedEmptyParagraphSelfClosed",
     "<body><p>  \n </p><p></p></body>",
     "<body><p /></body>"},
    // Replacement 3 covers only paragraphs without attributes; the white space
    // between the tags goes all the same.
    {"WhiteSpaceParagraphWithAttributeKept",
     "<body><p class=\"k\">  </p></body>",
     "<body><p class=\"k\"></p></body>"},
    // \s of the script language includes the no-break space.
    {"NoBreakSpaceBetweenTagsRemoved",
     "<body><p>&nbsp;</p><span>a</span>&nbsp;<span>b</span></body>",
     "<body><span>a</span><span>b</span></body>"},
    {"EmptyElementSelfClosedUnlessOnClosingList",
     "<body><span></span><div></div><hr><img alt=\"\"></body>",
     "<body><span></span><div></div><hr /><img alt=\"\" /></body>"},
    {"WhiteSpaceBetweenTagsRemovedInsideTextKept",
     "<body>\n  <div>\n    <span>a  b</span>\n    <span> c </span>\n  </div>\n</body>",
     "<body><div><span>a  b</span><span> c </span></div></body>"},
    {"TervallisSubtreeSkipped",
     "<body><div>a<div id=\"tervallis\">secret<b>x</b></div>b</div></body>",
     "<body><div>ab</div></body>"},
    // An element with child nodes keeps its end tag even when every child was
    // skipped.
    {"ElementWhoseOnlyChildIsSkippedKeepsEndTag",
     "<body><p class=\"k\"><span id=\"tervallis\">x</span></p></body>",
     "<body><p class=\"k\"></p></body>"},
    {"BodyWithTervallisIdStillSerialized",
     "<body id=\"tervallis\"><i>x</i></body>",
     "<body id=\"tervallis\"><i>x</i></body>"},
    {"ScriptsAndCommentsGone",
     "<head><script>var q = 1;</script><!-- head --></head>"
     "<body><div>a<!-- note --><script type=\"text/plain\">x < y</script>b</div></body>",
     "<body><div>ab</div></body>"},
    {"NoscriptRemovedUpToEndTag",
     "<body><div>a<noscript><b>on</b> <i>off</i></noscript>b</div><noscript></noscript></body>",
     "<body><div>ab</div></body>"},
    // Replacement 2 stops at the first "/>" inside the noscript text.
    {"NoscriptRemovedUpToFirstSelfClosingMark",
     "<body><div>a<noscript><img src=\"data:,\"/> tail</noscript>b</div></body>",
     "<body><div>a tail]]></noscript>b</div></body>"},
    {"FormValuesAndAreaShapeKept",
     "<body><input type=\"text\" value=\"v 1\"><select><option value=\"o\">O</option></select>"
     "<map name=\"m\"><area shape=\"rect\" coords=\"0,0,1,1\" href=\"#\"></map></body>",
     "<body><input type=\"text\" value=\"v 1\" /><select><option value=\"o\">O</option></select>"
     "<map name=\"m\"><area shape=\"rect\" coords=\"0,0,1,1\" href=\"#\" /></map></body>"},
    // Only < > & and " are escaped, each exactly once; apostrophes and
    // non-ASCII text are written as they are.
    {"EscapingOfTextAndAttributeValues",
     "<body><div title='say \"hi\" &amp; <b>'>x &lt; y &amp; z &gt; w &amp;lt; it's "
     "\xc3\xa9</div></body>",
     "<body><div title=\"say &quot;hi&quot; &amp; &lt;b&gt;\">x &lt; y &amp; z &gt; w "
     "&amp;lt; it's \xc3\xa9</div></body>"},
    {"StyleAndLinkRemoved",
     "<body><div>a<style>p { color: red }</style>b</div>"
     "<link rel=\"stylesheet\" href=\"data:text/css,\"><p>c</p></body>",
     "<body><div>ab</div><p>c</p></body>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BodySerializerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SerializerCase>& info) {
                           return std::string(info.param.name);
                         });

// The serializer cleans the live page: scripts and comments (also those
// outside the body and before the root element) are gone afterwards, the
// rest of the document is untouched.
TEST(BodySerializerPageTest, RemovesScriptsAndCommentsFromThePage) {
  WebPageHarness harness;
  Serialize(harness,
            "<!-- before --><html><head><script>var q = 1;</script><!-- head --></head>"
            "<body><div id=\"d\">a<!-- c --><script>var r = 2;</script>b</div></body></html>");
  EXPECT_EQ(harness.Eval(QString("document.getElementsByTagName('script').length")).toInt(), 0);
  EXPECT_EQ(harness.Eval(QString("document.evaluate('count(//comment())', document, null, "
                                 "XPathResult.NUMBER_TYPE, null).numberValue"))
                .toInt(),
            0);
  EXPECT_EQ(harness.Eval(QString("document.getElementById('d').innerHTML")).toString(),
            QString("ab"));
}

// The script's value is also left in the global "html"; Tervallis replaces a
// page global of that name, so a page cannot switch on the other engine's
// tag-name rules.
TEST(BodySerializerPageTest, LeavesItsGlobalsAndIgnoresAPageTervallis) {
  WebPageHarness harness;
  const QString html =
      Serialize(harness,
                "<body><script>var Tervallis = {browser: {msie: true}}; var html = 'page';</script>"
                "<div style=\"color: red\">x</div></body>");
  EXPECT_EQ(html, QString("<body><div style=\"color: red\">x</div></body>"));
  EXPECT_EQ(harness.Eval(QString("html")).toString(), html);
  EXPECT_EQ(harness
                .Eval(QString("[Tervallis.browser.msie, typeof Tervallis.VornBodySerializer, "
                              "typeof XMLWriterStrImpl].join()"))
                .toString(),
            QString("false,function,function"));
}

// An error inside one element does not stop the walk, and the enclosing
// elements still get their own end tags.
TEST(BodySerializerPageTest, ErrorInsideAnElementKeepsTheRestWellFormed) {
  WebPageHarness harness;
  ASSERT_TRUE(harness.Load(
      "<body><div><span id=\"bad\" title=\"t\">lost</span><b>x</b></div><p>y</p></body>"));
  harness.Eval(QString("Object.defineProperty(document.getElementById('bad'), 'attributes', "
                       "{get: function () { throw new Error('unreadable'); }}); 1"));
  EXPECT_EQ(harness.Eval(SCRIPT_GET_HTML).toString(),
            QString("<body><div><span></span><b>x</b></div><p>y</p></body>"));
}

// A long noscript text is split by the parser into several text nodes; only
// the first is written, and the element goes whole, as do the ones after it.
TEST(BodySerializerPageTest, RemovesLongNoscriptElements) {
  WebPageHarness harness;
  const QString filler(1200000, QChar('x'));
  EXPECT_EQ(Serialize(harness, "<body><p>a</p><noscript>" + filler +
                                   "</noscript><p>b</p><noscript>short</noscript><p>c</p></body>"),
            QString("<body><p>a</p><p>b</p><p>c</p></body>"));
}

TEST(BodySerializerPageTest, NoValueWithoutBody) {
  WebPageHarness harness;
  ASSERT_TRUE(harness.Load("<body><p>x</p></body>"));
  harness.Eval(QString("document.documentElement.removeChild(document.body); 1"));
  EXPECT_FALSE(harness.Eval(SCRIPT_GET_HTML).isValid());
}

// The writer the script leaves in the page, driven directly.
TEST(BodySerializerPageTest, WriterOperations) {
  WebPageHarness harness;
  Serialize(harness, "<body></body>");
  const struct {
    const char* calls;  // run on a fresh writer w
    const char* expected;
  } cases[] = {
      {"w.writeStartElement('br'); w.writeEndElement();", "<br />"},
      {"w.writeStartElement('a'); w.writeAttribute('k', 'v'); w.writeFullEndElement();",
       "<a k=\"v\"></a>"},
      {"w.writeStartElement('a'); w.writeStartElement('b'); w.writeEndElement(); "
       "w.writeFullEndElement(); w.writeEndElement(); w.writeFullEndElement();",
       "<a><b /></a>"},
      {"w.writeCDATA('<&>'); w.writeComment(' c ');", "<![CDATA[<&>]]><!--  c -->"},
      {"w.writeText(w.entityify('&lt;\"\\''));", "&amp;amp;lt;&amp;quot;'"},
      {"w.writeText('x'); w.reset(); w.writeStartElement('i'); w.writeEndElement();", "<i />"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    EXPECT_EQ(harness
                  .Eval(QString("(function () { var w = new XMLWriterStrImpl(); %1 "
                                "return w.getValue(); })()")
                            .arg(c.calls))
                  .toString()
                  .toStdString(),
              c.expected);
  }
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
