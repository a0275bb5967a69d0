// The document side of a browser control on headless Chromium: scripts,
// document properties, the XML document of XML pages, the DOM walk, element
// measures and attributes, painting, and printing.
#include "Document.h"

#include <time.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Bitmap.h"
#include "ChromiumHarness.h"
#include "FixtureServer.h"
#include "PdfPrint.h"

namespace Kuvo {
namespace Platform {
namespace {

using nlohmann::json;

// Each test gets its own Chromium page from OpenPage in SetUp. Open, Evaluate and any Document
// built here all share that page's `session_`, and `server_` serves the fixture paths.
class DocumentTest : public Testing::ChromiumHarness {
 protected:
  void SetUp() override { session_ = OpenPage(); }

  // A Document on the test's page, once it has loaded `path` of the fixture server.
  Document Open(const std::string& path) {
    // The URL is loaded into the test's single session before the Document is built. Each Open
    // therefore replaces whatever page the previous Open loaded. A Document kept from an earlier
    // Open still points at this same session.
    Load(session_, server_.Url(path));
    return Document(*pipe_, session_);
  }

  // Runs the expression straight in the session through the harness and returns its JSON result.
  // The tests use it to check what a Document call did without going through Document itself.
  json Evaluate(const std::string& expression) { return ChromiumHarness::Evaluate(session_, expression); }

  Testing::FixtureServer server_;
  std::string session_;
};

// The first element of `node`'s subtree (depth first) named `name`.
const DomNode* Find(const DomNode& node, const std::string& name) {
  // Depth-first preorder search that includes `node` itself. The returned pointer points into the
  // caller's tree and is only valid while that tree lives.
  if (node.nodeName == name) return &node;
  for (const DomNode& child : node.children) {
    if (const DomNode* found = Find(child, name)) return found;
  }
  return nullptr;
}

// Matches names exactly and returns the first match. Returns nullptr when the element has no such
// attribute.
const DomAttribute* AttributeOf(const DomNode& element, const std::string& name) {
  for (const DomAttribute& attribute : element.attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

// "MM/DD/YYYY hh:mm:ss" of a UTC time in this machine's zone, as
// document.lastModified writes it.
std::string LocalText(int year, int month, int day, int hour, int minute, int second) {
  // The tm struct starts zeroed. tm_year counts from 1900 and tm_mon starts at 0, so year 2026 and
  // month 12 become 126 and 11.
  struct tm utc = {};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm reads the fields as UTC with no zone offset. localtime_r then moves that instant into
  // this machine's zone. For example, hour 10 in a zone at UTC+1 prints as 11.
  const time_t when = timegm(&utc);
  struct tm local = {};
  localtime_r(&when, &local);
  char text[32];
  // The 32-byte buffer holds the 19 characters of "MM/DD/YYYY hh:mm:ss" plus the terminating NUL.
  strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local);
  return text;
}

// ExecScript reports whether the script ran, not whether it succeeded. The `var` declared in the
// script shows up as `window.kept`, which proves the script ran in the page's global scope and not
// inside a function.
TEST_F(DocumentTest, ExecScriptRunsInThePagesGlobalScope) {
  Document document = Open("/page");
  EXPECT_TRUE(document.ExecScript("var kept = 7; document.getElementById('text').textContent = 'changed';"));
  EXPECT_EQ(Evaluate("document.getElementById('text').textContent"), "changed");
  EXPECT_EQ(Evaluate("window.kept"), 7);
  EXPECT_TRUE(document.ExecScript("throw new Error('thrown')")) << "a script that throws has still run";
}

// A second Document on the same session is built with an extra argument of 300. Its endless loop
// makes ExecScript return false. The first Document's ReadyState still answering "complete"
// afterwards shows the session kept working.
TEST_F(DocumentTest, AScriptThatDoesNotEndFailsAndLeavesThePageUsable) {
  Document document = Open("/page");
  Document impatient(*pipe_, session_, 300);
  EXPECT_FALSE(impatient.ExecScript("while (true) {}"));
  EXPECT_EQ(document.ReadyState(), "complete");
}

// Each fixture path is paired with the MIME type Document should report. IsHtmlDocument is
// expected to agree with whether that type is kHtmlDocument.
TEST_F(DocumentTest, PropertiesOfHtmlAndXmlDocuments) {
  struct Case {
    const char* path;
    const char* mimeType;
  };
  const Case cases[] = {
      {"/page", Document::kHtmlDocument},
      {"/xhtml", Document::kHtmlDocument},       // XHTML: root html in the XHTML namespace
      {"/xml-html", Document::kHtmlDocument},    // the same served as text/xml
      {"/xml", Document::kXmlDocument},          // shown by the XML viewer
      {"/xhtml-xml", Document::kXmlDocument},    // XHTML type, root catalog
      {"/files/styled.xml", Document::kXmlDocument},
  };
  for (const Case& c : cases) {
    Document document = Open(c.path);
    EXPECT_EQ(document.ReadyState(), "complete") << c.path;
    EXPECT_EQ(document.MimeType(), c.mimeType) << c.path;
    // The `std::string` wrapper makes this compare the text. Comparing two `const char*` values
    // directly would compare addresses.
    EXPECT_EQ(document.IsHtmlDocument(), c.mimeType == std::string(Document::kHtmlDocument)) << c.path;
    // value_or("") makes a missing value and an empty value fail the same way.
    EXPECT_FALSE(document.LastModified().value_or("").empty()) << c.path;
  }
  // The expected string is built in the machine's local zone, matching how document.lastModified
  // formats the time.
  EXPECT_EQ(Open("/page").LastModified(), LocalText(2026, 12, 1, 10, 20, 30));
}

TEST_F(DocumentTest, XmlTextAndStyleSheetInstructions) {
  const std::string catalog =
      "<catalog><book id=\"b1\"><title>First</title></book>"
      "<book id=\"b2\"><title>Second &amp; last</title></book></catalog>";
  // XmlText returns the XML source behind the viewer, with the XML declaration added in front. An
  // XML page with no stylesheet instruction gives an empty list.
  Document viewer = Open("/xml");
  EXPECT_EQ(viewer.XmlText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + catalog)
      << "the XML document, not the viewer's page";
  EXPECT_TRUE(viewer.XmlStyleSheetInstructions().empty());

  Document styled = Open("/files/styled.xml");
  // Each `xml-stylesheet` instruction appears as its pseudo-attribute text, in document order.
  EXPECT_EQ(styled.XmlStyleSheetInstructions(),
            (std::vector<std::string>{"type=\"text/css\" href=\"catalog.css\"",
                                      "type=\"text/css\" href=\"print.css\" media=\"print\""}));
  const std::string text = styled.XmlText().value_or("");
  // A find result of 0 means the text starts with the declaration, immediately followed by the
  // first stylesheet instruction.
  EXPECT_EQ(text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?><?xml-stylesheet type=\"text/css\""), 0u) << text;
  EXPECT_NE(text.find("<catalog><book id=\"b1\"><title>First</title></book></catalog>"), std::string::npos) << text;

  Document html = Open("/xhtml");
  // nullopt, not an empty string, is how Document says a page has no XML document.
  EXPECT_EQ(html.XmlText(), std::nullopt) << "an HTML document has no XML document";
  EXPECT_TRUE(html.XmlStyleSheetInstructions().empty());
}

TEST_F(DocumentTest, WalkBodyGivesTypedAttributes) {
  Document document = Open("/files/domwalk.html");
  const std::optional<DomNode> body = document.WalkBody();
  ASSERT_TRUE(body.has_value());
  // The walk gives upper-case node names, the scope name, and the inline style text. Attribute
  // values come typed: tabindex as a 64-bit integer, checked as a bool. An implied value, like the
  // checkbox's "on", comes with `specified` false.
  EXPECT_EQ(body->nodeName, "BODY");
  EXPECT_EQ(body->scopeName, "HTML");
  EXPECT_EQ(body->style, "margin: 0px;");

  const DomNode* box = Find(*body, "DIV");
  ASSERT_NE(box, nullptr);
  ASSERT_NE(AttributeOf(*box, "tabindex"), nullptr);
  EXPECT_EQ(AttributeOf(*box, "tabindex")->value, AttributeValue(-1LL));
  ASSERT_FALSE(box->children.empty());
  EXPECT_EQ(box->children[0].nodeType, DomNode::kText);
  EXPECT_EQ(box->children[0].nodeValue, "text & more");

  const DomNode* checkbox = Find(*body, "INPUT");
  ASSERT_NE(checkbox, nullptr);
  ASSERT_NE(AttributeOf(*checkbox, "checked"), nullptr);
  EXPECT_EQ(AttributeOf(*checkbox, "checked")->value, AttributeValue(true));
  const DomAttribute* value = AttributeOf(*checkbox, "value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->value, AttributeValue(std::string("on")));
  EXPECT_FALSE(value->specified);

  const DomNode* script = Find(*body, "SCRIPT");
  ASSERT_NE(script, nullptr);
  // A script element carries its source as innerHtml and reports that it has child nodes, but its
  // children are not listed.
  EXPECT_EQ(script->innerHtml, "var walked = 1;");
  EXPECT_TRUE(script->hasChildNodes);
  EXPECT_TRUE(script->children.empty());
}

TEST_F(DocumentTest, WalkBodyReadsDeeplyNestedElements) {
  Document document = Open("/page");
  // appendChild returns the appended node, so `at` moves one level deeper on each pass. This
  // builds a chain of 600 divs at the end of body.
  ASSERT_TRUE(document.ExecScript(
      "var at = document.body; for (var i = 0; i < 600; ++i) at = at.appendChild(document.createElement('div'));"));
  const std::optional<DomNode> body = document.WalkBody();
  ASSERT_TRUE(body.has_value());
  int depth = 0;
  // The loop follows the last child at each step. The chain was appended last, so this walks it
  // from body down to the innermost div, which has no children. That is 600 steps.
  for (const DomNode* node = &*body; !node->children.empty(); node = &node->children.back()) ++depth;
  EXPECT_EQ(depth, 600);
}

TEST_F(DocumentTest, MeasureElementsAndSetAttributesByIndex) {
  Document document = Open("/boxes");
  // SetAttributes addresses elements by their index in the last MeasureElements result. Here index
  // 0 is the red div and index 2 is the blue one.
  const std::optional<ElementBoxes> boxes = document.MeasureElements();
  ASSERT_TRUE(boxes.has_value());
  ASSERT_EQ(boxes->elements.size(), 3u);
  const ElementBox& red = boxes->elements[0];
  EXPECT_EQ(red.tagName, "DIV");
  EXPECT_EQ(red.offsetWidth, 100);
  EXPECT_EQ(red.offsetHeight, 50);
  EXPECT_EQ(red.boxLeft, 10);
  EXPECT_EQ(red.boxTop, 20);
  EXPECT_EQ(red.computedDisplay, "block");
  EXPECT_TRUE(red.hasOffsetParent);

  EXPECT_TRUE(document.SetAttributes({{0, "region", "20,110,70,10"}, {2, "region", "300,300,320,0"}}));
  EXPECT_EQ(Evaluate("document.getElementById('red').getAttribute('region')"), "20,110,70,10");
  EXPECT_EQ(Evaluate("document.getElementById('blue').getAttribute('region')"), "300,300,320,0");
  EXPECT_EQ(Evaluate("document.getElementById('green').hasAttribute('region')"), false);

  // A change that cannot be applied fails the call; the others still apply.
  EXPECT_FALSE(document.SetAttributes({{3, "region", "x"}, {1, "Region", "1,2,3,4"}}));
  EXPECT_EQ(Evaluate("document.getElementById('green').getAttribute('Region')"), "1,2,3,4");

  // The page changes its elements between the measure and the marking: the
  // attributes still go onto the elements measured.
  ASSERT_TRUE(document.MeasureElements().has_value());
  // Inserting a new first element shifts document order. Index 0 still resolves to the red div
  // that was measured, and the new p stays unmarked.
  ASSERT_TRUE(document.ExecScript("document.body.insertBefore(document.createElement('p'), document.body.firstChild);"));
  EXPECT_TRUE(document.SetAttributes({{0, "region", "measured"}}));
  EXPECT_EQ(Evaluate("document.getElementById('red').getAttribute('region')"), "measured");
  EXPECT_EQ(Evaluate("document.body.firstElementChild.hasAttribute('region')"), false);
}

// The page's scripts redefine what the platform's reads would use; the
// reads see the document as it is. The page's own script still runs in the
// page's world.
TEST_F(DocumentTest, ThePagesRedefinitionsChangeNothingRead) {
  Document document = Open("/boxes");
  // The page overrides the readyState getter, JSON, Array.prototype.push, Object.keys and
  // getBoundingClientRect, and leaves a global behind to mark its own world.
  ASSERT_TRUE(document.ExecScript(
      "Object.defineProperty(document, 'readyState', {get: function () { return 'loading'; }});"
      "JSON.stringify = function () { return '{}'; }; JSON.parse = function () { return null; };"
      "Array.prototype.push = function () { throw new Error('push'); };"
      "Object.keys = function () { return []; };"
      "Element.prototype.getBoundingClientRect = function () { return {left: -1, top: -1}; };"
      "var pageGlobal = 'page';"));
  EXPECT_EQ(document.ReadyState(), "complete");
  EXPECT_EQ(document.MimeType(), std::string(Document::kHtmlDocument));
  const std::optional<DomNode> body = document.WalkBody();
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(Find(*body, "DIV"), nullptr);
  const std::optional<ElementBoxes> boxes = document.MeasureElements();
  ASSERT_TRUE(boxes.has_value());
  ASSERT_EQ(boxes->elements.size(), 3u);
  // The offsets 10 and 20 are the true ones, not the -1 the overriding getBoundingClientRect
  // returns.
  EXPECT_EQ(boxes->elements[0].boxLeft, 10);
  EXPECT_EQ(boxes->elements[0].boxTop, 20);
  EXPECT_TRUE(document.SetAttributes({{0, "region", "20,110,70,10"}}));
  // typeof gives "string" only where `pageGlobal` is defined. So ExecScript still runs in the
  // page's world, while the reads above were unaffected by the page's overrides.
  ASSERT_TRUE(document.ExecScript("document.title = typeof pageGlobal;"));
  EXPECT_EQ(Evaluate("document.title"), "string");
}

TEST_F(DocumentTest, PaintDrawsTheWholeDocument) {
  Document document = Open("/long?h=3000");
  Bitmap bitmap;
  // The paint size matches the page height from the query string, so the whole document fits in
  // one bitmap.
  ASSERT_TRUE(document.Paint(1024, 3000, &bitmap));
  ASSERT_EQ(bitmap.Width(), 1024);
  ASSERT_EQ(bitmap.Height(), 3000);
  // Blue, green, red bytes: bands red, green, blue at rows 0, 1000, 2000.
  const struct {
    int row;
    const char* bgr;
  } rows[] = {{5, "\x00\x00\xff"}, {1005, "\x00\xff\x00"}, {2005, "\xff\x00\x00"},
              {500, "\xff\xff\xff"}, {1500, "\xff\xff\xff"}, {2999, "\xff\xff\xff"}};
  for (const auto& expected : rows) {
    for (int x : {0, 512, 1023}) {
      // Pixels are 3 bytes each, and each row starts at a multiple of Stride, which can be larger
      // than 3 times the width. For example, row 1005 at x 512 starts at 1005 * Stride + 1536.
      const unsigned char* pixel = bitmap.Pixels() + expected.row * bitmap.Stride() + 3 * x;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixel), 3), std::string(expected.bgr, 3))
          << "row " << expected.row << ", x " << x;
    }
  }
}

// One print under way: what the sink got, and `done`'s outcome.
struct Printing {
  std::string bytes;
  // nullopt means `done` has not run yet. An empty string means success. Any other string is the
  // reason the print failed.
  std::optional<std::string> error;
  // Records whether `done` ran while the pipe was inside a synchronous call.
  bool doneInsideACall = false;
};

TEST_F(DocumentTest, PagesPrintAtOnceWhileTheLoopGoesOn) {
  Document first = Open("/long?h=3000");
  // A second page in its own session, so the two prints run side by side.
  const std::string other = OpenPage();
  Load(other, server_.Url("/page"));
  Document second(*pipe_, other);
  const json params = {{"paperWidth", 8.27}, {"paperHeight", 11.7}, {"printBackground", true}};
  Printing results[2];
  auto start = [this, &params](Document& document, Printing& result) {
    // The comma operator appends the chunk and then returns true, which lets the print keep
    // sending.
    return document.StartPrint(
        params, [&result](const char* data, std::size_t size) { return result.bytes.append(data, size), true; },
        [this, &result](const std::string& error) {
          // CallDepth is above zero only during a synchronous call. The test requires `done` to be
          // delivered outside one.
          result.doneInsideACall = pipe_->CallDepth() > 0;
          result.error = error;
        });
  };
  const auto printFirst = start(first, results[0]);
  const auto printSecond = start(second, results[1]);
  // A synchronous read of either page is answered while both print.
  EXPECT_EQ(first.ReadyState(), std::optional<std::string>("complete"));
  // Pumps the loop until both `done` callbacks have run, or until kTimeoutMs passes.
  ASSERT_TRUE(loop_.RunUntil([&results] { return results[0].error && results[1].error; }, kTimeoutMs));
  for (const Printing& result : results) {
    EXPECT_EQ(*result.error, "");
    EXPECT_FALSE(result.doneInsideACall);
    EXPECT_EQ(result.bytes.substr(0, 5), "%PDF-");
    // A complete PDF starts with "%PDF-" and has "%%EOF" within its last 32 bytes.
    EXPECT_NE(result.bytes.find("%%EOF", result.bytes.size() - 32), std::string::npos);
  }
}

TEST_F(DocumentTest, APrintGivenUpOrOnAGoneSessionEndsCleanly) {
  Document document = Open("/long?h=3000");
  Printing dropped;
  auto print = document.StartPrint(
      json::object(), [&dropped](const char* data, std::size_t size) { return dropped.bytes.append(data, size), true; },
      [&dropped](const std::string& error) { dropped.error = error; });
  print.reset();
  // The page prints again, and a sink that refuses ends the print with why.
  Printing refused;
  // A sink that returns false stops the print. `done` then gets the message checked below.
  print = document.StartPrint(
      json::object(), [](const char*, std::size_t) { return false; },
      [&refused](const std::string& error) { refused.error = error; });
  ASSERT_TRUE(loop_.RunUntil([&refused] { return refused.error.has_value(); }, kTimeoutMs));
  EXPECT_EQ(*refused.error, "the printed file could not be stored");
  EXPECT_FALSE(dropped.error.has_value());

  // After detaching, the session no longer exists. StartPrint must still end through `done` with a
  // non-empty error.
  MustCall("Target.detachFromTarget", {{"sessionId", session_}});
  Printing gone;
  print = document.StartPrint(
      json::object(), [](const char*, std::size_t) { return true; },
      [&gone](const std::string& error) { gone.error = error; });
  const auto answered = std::make_shared<bool>(false);
  document.PrepareWorld(answered);
  // Waits both for that error and for the shared flag given to PrepareWorld to turn true.
  ASSERT_TRUE(loop_.RunUntil([&] { return gone.error && *answered; }, kTimeoutMs));
  EXPECT_NE(*gone.error, "");
}

TEST_F(DocumentTest, CallsFailOnASessionThatNoLongerExists) {
  Document document = Open("/page");
  MustCall("Target.detachFromTarget", {{"sessionId", session_}});
  Bitmap bitmap;
  // After detaching, every call reports failure, and Paint leaves the bitmap empty.
  EXPECT_FALSE(document.Paint(100, 100, &bitmap));
  EXPECT_TRUE(bitmap.Empty());
  EXPECT_FALSE(document.ExecScript("1"));
  EXPECT_EQ(document.ReadyState(), std::nullopt);
  EXPECT_EQ(document.MimeType(), std::nullopt);
  EXPECT_EQ(document.WalkBody(), std::nullopt);
  EXPECT_FALSE(document.SetAttributes({{0, "region", "1,2,3,4"}}));
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
