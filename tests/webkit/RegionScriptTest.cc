// The region script (SCRIPT_PROCESS_COORDINATE, RegionScript.js), run in a
// real QtWebKit page with a 400 x 300 viewport.
#include <map>
#include <string>

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "PageScripts.h"
#include "WebPageHarness.h"

namespace Kuvo {
namespace Browser {
namespace {

using Testing::WebPageHarness;

// The "region" attribute of every element with an id; "-" for none.
std::map<std::string, std::string> Regions(WebPageHarness& harness) {
  const QVariantMap found =
      harness
          .Eval(QString("(function () { var r = {}, all = document.getElementsByTagName('*');"
                        " for (var k = 0; k < all.length; k++) if (all[k].id)"
                        " r[all[k].id] = all[k].getAttribute('region') || '-'; return r; })()"))
          .toMap();
  std::map<std::string, std::string> regions;
  for (auto it = found.begin(); it != found.end(); ++it) {
    regions[it.key().toStdString()] = it.value().toString().toStdString();
  }
  return regions;
}

// Standards mode, so that the body is only as high as its content.
const char kPage[] =
    "<!DOCTYPE html><body id=\"body\" style=\"margin: 0\">"
    "<div id=\"flow\" style=\"height: 30px\"></div>"
    "<div id=\"box\" style=\"position: absolute; left: 10px; top: 20px; width: 100px;"
    " height: 50px\"></div>"
    "<div id=\"rounded\" style=\"position: absolute; left: 10.6px; top: 20.4px; width: 5px;"
    " height: 5px\"></div>"
    "<div id=\"hidden\" style=\"display: none; width: 10px; height: 10px\"></div>"
    "<div id=\"hiddenParent\" style=\"position: absolute; display: none\">"
    "<div id=\"inHidden\" style=\"width: 10px; height: 10px\"></div></div>"
    "<div id=\"zero\" style=\"position: absolute; left: 5px; top: 5px; width: 0; height: 0\">"
    "</div>"
    "<div id=\"invisible\" style=\"position: absolute; left: 1px; top: 2px; width: 3px;"
    " height: 4px; visibility: hidden\"></div>"
    "<div id=\"fixed\" style=\"position: fixed; left: 1px; top: 2px; width: 3px; height: 4px\">"
    "</div>"
    "<div id=\"scroller\" style=\"position: absolute; left: 200px; top: 100px; width: 50px;"
    " height: 40px; overflow: hidden\"><div id=\"tall\" style=\"height: 500px\"></div></div>"
    "</body>";

TEST(RegionScriptTest, RegionsOfVisibleElements) {
  WebPageHarness harness(QSize(400, 300));
  ASSERT_TRUE(harness.Load(kPage));
  // An element's own scroll offset is added to its box.
  harness.Eval(QString("document.getElementById('scroller').scrollTop = 30; 1"));
  EXPECT_EQ(harness.Eval(SCRIPT_PROCESS_COORDINATE).toString().toStdString(), "0,400,30,0");

  const std::map<std::string, std::string> expected = {
      {"body", "0,400,30,0"},          // the body: always, from the origin
      {"flow", "0,400,30,0"},
      {"box", "20,110,70,10"},         // top, right, bottom, left
      {"rounded", "20,16,25,11"},      // left and top rounded, then the size added
      {"hidden", "-"},                 // display none inline
      {"hiddenParent", "-"},
      {"inHidden", "-"},               // no box under a hidden parent
      {"zero", "-"},                   // no width and no height
      {"invisible", "2,4,6,1"},        // laid out, only not painted
      {"fixed", "-"},                  // no offset parent
      {"scroller", "130,250,170,200"},
      {"tall", "70,250,570,200"},      // scrolled up by 30 inside the scroller
  };
  EXPECT_EQ(Regions(harness), expected);
}

// The body gets its region even when no element below it has a box.
TEST(RegionScriptTest, BodyAlwaysGetsARegion) {
  WebPageHarness harness(QSize(400, 300));
  ASSERT_TRUE(harness.Load("<!DOCTYPE html><body id=\"body\" style=\"margin: 0; height: 120px\">"
                           "<span id=\"empty\"></span></body>"));
  harness.Eval(SCRIPT_PROCESS_COORDINATE);
  const std::map<std::string, std::string> expected = {{"body", "0,400,120,0"},
                                                        {"empty", "-"}};
  EXPECT_EQ(Regions(harness), expected);
}

// The region script leaves a to l in the page; its attributes appear in what
// the body serializer returns afterwards.
TEST(RegionScriptTest, GlobalsAndSerializedRegions) {
  WebPageHarness harness(QSize(400, 300));
  ASSERT_TRUE(harness.Load(
      "<!DOCTYPE html><body style=\"margin: 0\"><div style=\"position: absolute; left: 10px; top: 20px;"
      " width: 100px; height: 50px\"></div></body>"));
  harness.Eval(SCRIPT_PROCESS_COORDINATE);
  EXPECT_EQ(harness
                .Eval(QString("['a','b','c','d','e','f','g','h','i','j','k','l']"
                              ".filter(function (n) { return !(n in window); }).join()"))
                .toString()
                .toStdString(),
            "");
  EXPECT_EQ(harness.Eval(SCRIPT_GET_HTML).toString().toStdString(),
            "<body style=\"margin: 0\" region=\"0,400,0,0\"><div style=\"position: absolute;"
            " left: 10px; top: 20px; width: 100px; height: 50px\" region=\"20,110,70,10\">"
            "</div></body>");
}

TEST(RegionScriptTest, FailsWithoutBody) {
  WebPageHarness harness;
  ASSERT_TRUE(harness.Load("<body><p>x</p></body>"));
  harness.Eval(QString("document.documentElement.removeChild(document.body); 1"));
  EXPECT_FALSE(harness.Eval(SCRIPT_PROCESS_COORDINATE).isValid());
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
