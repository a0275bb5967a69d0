// The native body serializer and its string writer: hand-built DOM trees for
// the node, attribute and post-processing rules, and a fixture page walked
// in Chromium for the whole path from the page to the text.
#include "VornBodySerializer.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ChromiumHarness.h"
#include "Document.h"
#include "FixtureServer.h"
#include "XMLWriterStrImpl.h"

namespace {

using Kuvo::Platform::AttributeValue;
using Kuvo::Platform::DomAttribute;
using Kuvo::Platform::DomNode;

// Builds a bare node of the given type carrying only a value, for text, comment and CDATA
// children.
DomNode Leaf(int type, const std::string& value) {
  DomNode node;
  node.nodeType = type;
  node.nodeValue = value;
  return node;
}

DomNode Text(const std::string& value) { return Leaf(DomNode::kText, value); }
DomNode Comment(const std::string& value) { return Leaf(DomNode::kComment, value); }
DomNode Cdata(const std::string& value) { return Leaf(DomNode::kCdataSection, value); }

// hasChildNodes is read from `children` before the move. After the move, `children` would be empty
// and the flag would always be false.
DomNode Element(const std::string& name, std::vector<DomAttribute> attributes = {},
                std::vector<DomNode> children = {}, const std::string& scope = "HTML") {
  DomNode node;
  node.nodeType = DomNode::kElement;
  node.nodeName = name;
  node.scopeName = scope;
  node.attributes = std::move(attributes);
  node.hasChildNodes = !children.empty();
  node.children = std::move(children);
  return node;
}

DomNode Styled(DomNode element, const std::string& style) {
  element.style = style;
  return element;
}

// A script or noscript element as the walk gives it: its inner HTML, and
// whether it has child nodes (which are not listed).
DomNode ScriptLike(const std::string& name, std::optional<std::string> innerHtml) {
  DomNode node = Element(name);
  node.hasChildNodes = innerHtml && !innerHtml->empty();
  node.innerHtml = std::move(innerHtml);
  return node;
}

// `out` starts as "unchanged", so the check shows the serializer replaced it, not appended to it.
std::string Serialized(const DomNode& root, bool stripScripts = true, bool stripComments = true) {
  VornBodySerializer serializer(stripScripts, stripComments);
  std::string out = "unchanged";
  EXPECT_TRUE(serializer.SerializeBody(root, out));
  return out;
}

struct Case {
  const char* what;
  DomNode root;
  std::string expected;
};

void ExpectAll(const std::vector<Case>& cases, bool stripScripts = true, bool stripComments = true) {
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case's description to any failure in this pass.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Serialized(c.root, stripScripts, stripComments), c.expected);
  }
}

// --- The writer --------------------------------------------------------------

TEST(XMLWriterStrImplTest, WritesSequencesOfOperations) {
  using Ops = std::function<void(XMLWriterStrImpl&)>;
  const struct {
    const char* what;
    Ops ops;
    std::string expected;
  } cases[] = {
      {"empty element with attributes closes as empty tag",
       [](XMLWriterStrImpl& w) { w.WriteStartElement("a"); w.WriteAttribute("k\"", "v\"<>&"); w.WriteEndElement(); },
       "<a k&quot;=\"v&quot;&lt;&gt;&amp;\" />"},
      {"full end of an empty element",
       [](XMLWriterStrImpl& w) { w.WriteStartElement("a"); w.WriteFullEndElement(); }, "<a></a>"},
      {"text, CDATA and comment close the start tag; only text is escaped",
       [](XMLWriterStrImpl& w) {
         w.WriteStartElement("a");
         w.WriteText("<é&\">");
         w.WriteCDATA("<&>");
         w.WriteComment("<&>");
         w.WriteFullEndElement();
       },
       "<a>&lt;é&amp;&quot;&gt;<![CDATA[<&>]]><!-- <&>--></a>"},
      {"an element with content ended by WriteEndElement keeps its end tag",
       [](XMLWriterStrImpl& w) { w.WriteStartElement("a"); w.WriteText("t"); w.WriteEndElement(); }, "<a>t</a>"},
      {"nested empty element, then its parent ended by WriteEndElement",
       [](XMLWriterStrImpl& w) {
         w.WriteStartElement("a");
         w.WriteStartElement("b");
         w.WriteEndElement();
         w.WriteEndElement();
       },
       "<a><b /></a>"},
      {"ending with no open element writes nothing",
       [](XMLWriterStrImpl& w) { w.WriteEndElement(); w.WriteFullEndElement(); w.WriteText("x"); }, "x"},
  };
  // Each case uses a fresh writer, and each must leave no element open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XMLWriterStrImpl writer;
    c.ops(writer);
    EXPECT_EQ(writer.str, c.expected);
    EXPECT_TRUE(writer.tags.empty());
  }
}

TEST(XMLWriterStrImplTest, CountsItemsAndResets) {
  XMLWriterStrImpl writer;
  writer.WriteStartElement("a");
  writer.WriteText("t");
  writer.WriteStartElement("b");
  writer.WriteComment("c");
  EXPECT_EQ(writer.count, 4);
  EXPECT_EQ(writer.elementCount, 3);
  // `tags` holds the open element names, outermost first.
  EXPECT_EQ(writer.tags, (std::vector<std::string>{"a", "b"}));
  writer.WriteStartElement("c");
  // Right after a start element, `inAttr` is set: the start tag is still open for attributes.
  EXPECT_TRUE(writer.inAttr);

  writer.Reset();
  EXPECT_EQ(writer.str, "");
  EXPECT_TRUE(writer.tags.empty());
  EXPECT_EQ(writer.count, 0);
  EXPECT_EQ(writer.elementCount, 0);
  EXPECT_FALSE(writer.inAttr);
  // Reset clears the open tags, so WriteEndElement has nothing to close and writes nothing.
  writer.WriteEndElement();
  EXPECT_EQ(writer.str, "") << "nothing left open after Reset";
}

// --- Elements and texts ------------------------------------------------------

TEST(VornBodySerializerTest, WritesElementsAndTexts) {
  DomNode other;
  other.nodeType = 9;  // A document node: not part of the text.
  DomNode noValue;
  noValue.nodeType = DomNode::kText;
  // Some names, like DIV, always get a full end tag, while others, like BR, close empty when they
  // have no content. An empty text counts as content, so BR gives "<br></br>". An empty name
  // becomes div, and a leading slash is dropped. A scope other than HTML becomes a lower-case
  // prefix, and such elements never get the forced full end tag.
  ExpectAll({
      {"empty element outside the table", Element("BR"), "<br />"},
      {"empty element in the table", Element("DIV"), "<div></div>"},
      {"escaped text", Element("P", {}, {Text("<b>&\"")}), "<p>&lt;b&gt;&amp;&quot;</p>"},
      {"empty text still makes content", Element("BR", {}, {Text("")}), "<br></br>"},
      {"CDATA unchanged", Element("P", {}, {Cdata("a<b>&")}), "<p><![CDATA[a<b>&]]></p>"},
      {"nested", Element("UL", {}, {Element("LI", {}, {Text("1"), Element("IMG")})}), "<ul><li>1<img /></li></ul>"},
      {"empty name", Element(""), "<div></div>"},
      {"leading slash", Element("/SPAN", {}, {Text("x")}), "<span>x</span>"},
      {"other node types and texts without value",
       Element("DIV", {}, {other, noValue, Text("t")}), "<div>t</div>"},
      {"lower-case html scope", Element("B", {}, {}, "html"), "<b></b>"},
      {"empty scope taken as the document's", Element("B", {}, {}, ""), "<b></b>"},
      {"scope prefix; never in the table", Element("DIV", {}, {}, "v"), "<v:div />"},
      {"scope prefix with content", Element("SHAPE", {}, {Text("x")}, "v"), "<v:shape>x</v:shape>"},
  });
}

TEST(VornBodySerializerTest, WritesAttributesByTheirRules) {
  // Attribute names are lower-cased and values escaped. Booleans print as true or false, and
  // integers in full. Doubles print with 17 significant digits, so 0.1 prints as
  // 0.10000000000000001, and 1e21 prints in exponent form. Null values are skipped. Implied values
  // are kept only for HTML input and option `value` and area shape and coords. The inline style is
  // always written last.
  ExpectAll({
      {"escaped value, lower-cased name",
       Element("DIV", {{"TITLE", std::string("say \"hi\" & <go>")}}),
       "<div title=\"say &quot;hi&quot; &amp; &lt;go&gt;\"></div>"},
      {"typed values",
       Element("INPUT", {{"checked", true},
                         {"disabled", false},
                         {"tabindex", -1LL},
                         {"size", 1234567890123LL},
                         {"x", 1.5},
                         {"y", 0.1},
                         {"z", 1e21}}),
       "<input checked=\"true\" disabled=\"false\" tabindex=\"-1\" size=\"1234567890123\" x=\"1.5\" "
       "y=\"0.10000000000000001\" z=\"1e+21\" />"},
      {"null values are skipped, empty strings kept",
       Element("IMG", {{"title", AttributeValue()}, {"alt", std::string()}}), "<img alt=\"\" />"},
      {"implied input and option values are written",
       Element("SELECT", {}, {Element("INPUT", {{"VALUE", std::string("on"), false}}),
                              Element("OPTION", {{"value", std::string("one"), false}}, {Text("one")})}),
       "<select><input value=\"on\" /><option value=\"one\">one</option></select>"},
      {"implied values of other elements are not",
       Element("TEXTAREA", {{"value", std::string("t"), false}, {"rows", 2LL, true}}),
       "<textarea rows=\"2\"></textarea>"},
      {"implied area shape and coords are written, other implied attributes not",
       Element("AREA", {{"shape", std::string("rect"), false},
                        {"coords", std::string("0,0,1,1"), false},
                        {"href", std::string("#x"), false}}),
       "<area shape=\"rect\" coords=\"0,0,1,1\" />"},
      {"a prefixed input is not an input", Element("INPUT", {{"value", std::string("v"), false}}, {}, "x"),
       "<x:input />"},
      {"inline style last, beside a style attribute",
       Styled(Element("SPAN", {{"style", std::string("color: red")}, {"id", std::string("s")}}),
              "font-family: \"A B\";"),
       "<span style=\"color: red\" id=\"s\" style=\"font-family: &quot;A B&quot;;\"></span>"},
  });
}

TEST(VornBodySerializerTest, StripsScriptsStylesLinksAndComments) {
  const DomNode body = Element("BODY", {}, {
      Text("a"),
      ScriptLike("SCRIPT", std::string("x();")),
      ScriptLike("NOSCRIPT", std::string("<p>off</p>")),
      Element("STYLE", {}, {Text("p {}")}),
      Element("LINK", {{"rel", std::string("stylesheet")}}),
      Comment("c"),
      Text("b"),
  });
  // Script, noscript and comments go only when their flags are set.
  EXPECT_EQ(Serialized(body, true, true), "<body>ab</body>");
  EXPECT_EQ(Serialized(body, false, false),
            "<body>a<script><![CDATA[x();]]></script><noscript><![CDATA[<p>off</p>]]></noscript><!-- c-->b</body>")
      << "style and link are dropped whatever the flags";
}

TEST(VornBodySerializerTest, WritesScriptContentAsCdataWithoutVisitingChildren) {
  DomNode listed = ScriptLike("SCRIPT", std::string("if (a < b) go();"));
  listed.children.push_back(Text("not visited"));
  // Script and noscript content is written from innerHtml, unescaped, inside CDATA. Listed
  // children are ignored, and with no innerHtml there is no CDATA section at all.
  ExpectAll(
      {
          {"inner HTML unchanged, children not visited", listed, "<script><![CDATA[if (a < b) go();]]></script>"},
          {"empty inner HTML still a section", ScriptLike("NOSCRIPT", std::string()),
           "<noscript><![CDATA[]]></noscript>"},
          {"no inner HTML", ScriptLike("SCRIPT", std::nullopt), "<script></script>"},
      },
      false, false);
}

TEST(VornBodySerializerTest, PostProcessesWhiteSpace) {
  // Inside CDATA and comments, white space between "<" and ">" is removed. Text was already
  // escaped, so "< >" there stays apart. Only ASCII white space is trimmed from the ends, so a
  // trailing UTF-8 no-break space stays.
  ExpectAll(
      {
          {"white space between < and > inside CDATA and comments",
           Element("P", {}, {Cdata("x < \t\n > y"), Comment("a <  > b"), Text("< >")}),
           "<p><![CDATA[x <> y]]><!-- a <> b-->&lt; &gt;</p>"},
          {"leading and trailing white space trimmed", Text("\r\n\t text \n\n"), "text"},
          {"white space inside kept", Element("BODY", {}, {Text("\n"), Element("BR"), Text("\n")}),
           "<body>\n<br />\n</body>"},
          {"no-break space at the end kept whole", Text("x\xC2\xA0"), "x\xC2\xA0"},
      },
      true, false);
}

TEST(VornBodySerializerTest, SerializesTheDeepestWalkableTree) {
  constexpr int kDepth = 10000;  // The platform's walk gives up deeper than this.
  DomNode node = Element("SPAN");
  // Builds the chain from the innermost span outward, moving each node into a new parent so
  // nothing is copied.
  for (int i = 1; i < kDepth; ++i) {
    DomNode parent = Element("SPAN");
    parent.hasChildNodes = true;
    parent.children.push_back(std::move(node));
    node = std::move(parent);
  }
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += "<span>";
  for (int i = 0; i < kDepth; ++i) expected += "</span>";
  EXPECT_EQ(Serialized(node), expected);
}

// --- Through Chromium ----------------------------------------------------------

class VornBodySerializerPageTest : public Kuvo::Testing::ChromiumHarness {
 protected:
  void SetUp() override {
    session_ = OpenPage();
    Load(session_, server_.Url("/files/vorn.html"));
  }

  Kuvo::Testing::FixtureServer server_;
  std::string session_;
};

TEST_F(VornBodySerializerPageTest, SerializesTheFixturePage) {
  // The expected text covers typed and implied attributes, an area's empty shape and coords, an
  // inline style after a style attribute, a v: prefix, and the blank lines where stripped nodes
  // stood.
  const std::string expected =
      "<body>\n"
      "<h1 id=\"top\" class=\"a &quot;b&quot;\">Fish &amp; chips &lt;b&gt; \u2014 caf\u00e9</h1>\n"
      "\n"
      "<p>one<br />two</p><div></div><hr />\n"
      "\n"
      "<form><input type=\"checkbox\" checked=\"true\" tabindex=\"-1\" value=\"on\" />"
      "<input type=\"text\" value=\"say &quot;hi&quot;\" /><textarea>t</textarea>"
      "<select><option selected=\"true\" value=\"one\">one</option></select></form>\n"
      "<map name=\"m\"><area href=\"#x\" shape=\"\" coords=\"\" /></map>\n"
      "<span style=\"color: red\" style=\"color: red;\">red</span><v:shape>vml</v:shape>\n"
      "\n"
      "\n"
      "\n"
      "</body>";
  Kuvo::Platform::Document document(*pipe_, session_);
  std::string out;
  // SerializeDocument walks the page through the Document, then serializes the body. The second
  // call writes into the same `out`, replacing its content.
  ASSERT_TRUE(VornBodySerializer(true, true).SerializeDocument(document, out));
  EXPECT_EQ(out, expected);

  ASSERT_TRUE(VornBodySerializer(false, false).SerializeDocument(document, out));
  // With both flags off, the comment and the script and noscript content come back, the content as
  // CDATA.
  EXPECT_NE(out.find("\n<!--  left out -->\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<script><![CDATA[var walked = \"<>\";]]></script>\n"
                     "<noscript><![CDATA[<p>off</p>]]></noscript>\n"),
            std::string::npos)
      << out;
}

TEST_F(VornBodySerializerPageTest, NoBodyIsFalseAndLeavesTheOutputAlone) {
  // The trailing ", true" makes the expression return a plain boolean instead of the removed node.
  Evaluate(session_, "document.documentElement.removeChild(document.body), true");
  Kuvo::Platform::Document document(*pipe_, session_);
  std::string out = "before";
  // With no body to walk, the call returns false and leaves `out` as it was.
  EXPECT_FALSE(VornBodySerializer(true, true).SerializeDocument(document, out));
  EXPECT_EQ(out, "before");
}

}  // namespace
