// The platform's page scripts in Chromium: the DOM walk and the element
// boxes of a fixture page, read in one call each.
#include "PageScripts.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChromiumHarness.h"
#include "FixtureServer.h"

namespace Kuvo {
namespace Platform {
namespace {

using nlohmann::json;

// One Chromium page on a fixture page, for evaluating scripts in it.
class PageScriptsTest : public Testing::ChromiumHarness {
 protected:
  void SetUp() override {
    session_ = OpenPage();
    // Every test reads this one fixture page.
    Load(session_, server_.Url("/files/domwalk.html"));
  }

  json Evaluate(const char* script) { return ChromiumHarness::Evaluate(session_, script); }

  Testing::FixtureServer server_;
  std::string session_;
};

// The attribute triple [name, value, specified] of `name` on `element`.
json Attribute(const json& element, const std::string& name) {
  // Attributes are [name, value, specified] triples under "a". A null json comes back when there
  // is no match.
  for (const json& attribute : element["a"]) {
    if (attribute[0] == name) return attribute;
  }
  return json();
}

// The first element below `node` (depth first) with node name `name`.
json Find(const json& node, const std::string& name) {
  // value() supplies defaults for nodes that have no "n" or "c" key, such as text and comment
  // nodes.
  if (node.value("n", "") == name) return node;
  for (const json& child : node.value("c", json::array())) {
    const json found = Find(child, name);
    if (!found.is_null()) return found;
  }
  return json();
}

TEST_F(PageScriptsTest, TheDomWalkReadsNodesAndTypedAttributes) {
  // The walk script evaluates to one compact tree. The keys checked here are "n" for the node
  // name, "s" for the scope, "a" for attributes, "c" for children, "t" for the node type, "v" for
  // the value, "h" for inner HTML and "k" for whether a node has child nodes.
  const json body = Evaluate(kDomWalkScript);
  ASSERT_TRUE(body.is_object()) << body.dump();
  EXPECT_EQ(body["n"], "BODY");
  EXPECT_EQ(body["s"], "HTML");

  const json box = Find(body, "DIV");
  // The number -1, not the string "-1", shows attribute values keep their types.
  EXPECT_EQ(Attribute(box, "tabindex"), json::array({"tabindex", -1, true}));
  EXPECT_EQ(Attribute(box, "class"), json::array({"class", "a \"b\"", true}));
  EXPECT_EQ(box["c"][0]["t"], 3);
  EXPECT_EQ(box["c"][0]["v"], "text & more");
  EXPECT_NE(box["css"].get<std::string>().find("color: red"), std::string::npos);

  const json checkbox = Find(body, "INPUT");
  EXPECT_EQ(Attribute(checkbox, "checked"), json::array({"checked", true, true}));
  EXPECT_EQ(Attribute(checkbox, "value"), json::array({"value", "on", false})) << "implied, not specified";
  EXPECT_EQ(Attribute(Find(body, "SELECT"), "multiple"), json::array({"multiple", true, true}));
  EXPECT_EQ(Attribute(Find(body, "SELECT"), "size"), json::array({"size", 3, true}));
  EXPECT_EQ(Attribute(Find(body, "TD"), "colspan"), json::array({"colspan", 2, true}));
  EXPECT_EQ(Attribute(Find(body, "TD"), "rowspan"), json::array({"rowspan", 3, true}));
  // Element 2 of the triple is the `specified` flag. The area's shape is implied rather than
  // written in the page.
  EXPECT_EQ(Attribute(Find(body, "AREA"), "shape")[2], false);

  const json script = Find(body, "SCRIPT");
  EXPECT_EQ(script["h"], "var walked = 1;");
  EXPECT_TRUE(script["c"].empty());
  // Script content comes only as "h". "c" stays empty even though "k" says there are child nodes.
  EXPECT_TRUE(script["k"].get<bool>());
  bool comment = false;
  // Node type 8 is a comment. It must appear directly under body with its text unchanged.
  for (const json& child : body["c"]) comment = comment || (child["t"] == 8 && child["v"] == " a comment ");
  EXPECT_TRUE(comment);
  EXPECT_TRUE(Find(body, "BR")["c"].empty());
}

TEST_F(PageScriptsTest, TheElementBoxesMeasureEveryElementInOrder) {
  // The script text is a function expression. Appending "(true)" calls it.
  const json boxes = Evaluate((std::string(kElementBoxesScript) + "(true)").c_str());
  ASSERT_TRUE(boxes.is_object()) << boxes.dump();
  EXPECT_GT(boxes["bodyScrollWidth"].get<int>(), 0);
  const json& first = boxes["elements"][0];
  // Each element is a positional array. The test reads index 0 as the tag name and index 4 as the
  // computed display.
  EXPECT_EQ(first[0], "DIV");
  EXPECT_EQ(first[1], 90);
  EXPECT_EQ(first[2], 50);
  EXPECT_EQ(first[4], "block");
  EXPECT_EQ(first[7], 20);
  EXPECT_EQ(first[8], 10);
  bool br = false;
  // A BR is still listed, which shows the list includes elements with no content.
  for (const json& element : boxes["elements"]) br = br || element[0] == "BR";
  EXPECT_TRUE(br);
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
