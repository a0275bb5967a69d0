// Printed answers (the `pdf` option) on both host programs through the
// client library, each file read by qpdf and poppler, not by our code.
#include <algorithm>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>

#include "HostRoadFixture.h"
#include "PdfReaders.h"
#include "PdfSettings.h"

namespace Kuvo {
namespace Client {
namespace {

using Testing::PdfFile;

RequestOptions Printed(const std::function<void(RequestOptions&)>& set = [](RequestOptions&) {}) {
  return With([&set](RequestOptions& o) {
    o.pdf = true;
    set(o);
  });
}

// Where `part` starts in `text`, or npos.
std::size_t At(const std::string& text, const std::string& part) { return text.find(part); }

// The first page's first word, as poppler places it.
Testing::WordBox FirstWord(const PageResult& r) {
  const std::vector<Testing::WordBox> words = PdfFile(r.pdf).FirstPageWords();
  return words.empty() ? Testing::WordBox{} : words.front();
}

// A printed page is a checked PDF file in place of the snapshot; the
// document text comes as for any page, and print rules apply.
TEST_P(HostRoadTest, APrintedArticleReadsInOrderPageByPage) {
  const PageResult r = Fetch(server_.Url("/article"), Printed());
  ASSERT_EQ(r.kind, PageResult::Kind::Page) << r.reason;
  EXPECT_TRUE(r.bitmap.empty());
  EXPECT_TRUE(Contains(r.content, "Part three")) << "the document text is answered too";
  ASSERT_EQ(r.pdf.compare(0, 5, "%PDF-"), 0) << r.pdf.substr(0, 20);
  const PdfFile file(r.pdf);
  EXPECT_EQ(file.CheckProblems(), "");
  const auto facts = file.Facts();
  ASSERT_TRUE(facts);
  EXPECT_NEAR(facts->width, 612, 1) << "Letter by default";
  EXPECT_NEAR(facts->height, 792, 1);
  const std::vector<std::string> pages = file.PageTexts();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(Contains(pages[0], "Part one") && Contains(pages[1], "Part two") && Contains(pages[2], "Part three"));
  EXPECT_LT(At(pages[0], "Part one"), At(pages[0], "The text of part one."));
  EXPECT_TRUE(Contains(pages[0], "ONLY IN PRINT"));
  EXPECT_FALSE(Contains(pages[0], "ONLY ON SCREEN"));

  // The host goes on with snapshots as before.
  const PageResult snapshot = Fetch(server_.Url("/article"), With([](RequestOptions&) {}));
  ASSERT_EQ(snapshot.kind, PageResult::Kind::Page);
  EXPECT_FALSE(snapshot.bitmap.empty());
  EXPECT_TRUE(snapshot.pdf.empty());
}

// Paper, orientation and scale decide how a long page falls on pages;
// nothing of it is lost on any of them.
TEST_P(HostRoadTest, PaperOrientationAndScaleShapeTheLongPage) {
  const int lines = 400;
  const std::string url = server_.Url("/flowing?n=" + std::to_string(lines));
  struct Case {
    const char* name;
    RequestOptions options;
    double width, height;
  };
  const Case cases[] = {
      {"A4", Printed([](RequestOptions& o) { o.pdfPaper = "A4"; }), 595.3, 841.9},
      {"Letter", Printed([](RequestOptions& o) { o.pdfPaper = "letter"; }), 612, 792},
      {"A4 turned", Printed([](RequestOptions& o) {
         o.pdfPaper = "A4";
         o.pdfLandscape = true;
       }),
       841.9, 595.3},
      {"A4 at half size", Printed([](RequestOptions& o) {
         o.pdfPaper = "210x297mm";
         o.pdfScale = "0.5";
       }),
       595.3, 841.9},
  };
  std::vector<int> counts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageResult r = Fetch(url, c.options);
    ASSERT_EQ(r.kind, PageResult::Kind::Page) << r.reason;
    const PdfFile file(r.pdf);
    EXPECT_EQ(file.CheckProblems(), "");
    const auto facts = file.Facts();
    ASSERT_TRUE(facts);
    EXPECT_NEAR(facts->width, c.width, 1.5);
    EXPECT_NEAR(facts->height, c.height, 1.5);
    std::string text;
    for (const std::string& page : file.PageTexts()) text += page;
    std::size_t at = 0;
    for (int line = 1; line <= lines && at != std::string::npos; ++line) {
      at = text.find("Line " + std::to_string(line) + "\n", at);
      EXPECT_NE(at, std::string::npos) << "line " << line << " is missing or out of order";
    }
    counts.push_back(facts->pages);
  }
  EXPECT_GT(counts[0], 1);
  EXPECT_GE(counts[1], counts[0]) << "Letter is shorter than A4";
  EXPECT_GT(counts[2], counts[0]) << "turned, fewer lines fit a page";
  EXPECT_LT(counts[3], counts[0]) << "at half size, more lines fit a page";
}

// Margins move the text; backgrounds are printed only when asked for.
TEST_P(HostRoadTest, MarginsAndBackgroundsOnThePaper) {
  const std::string url = server_.Url("/article");
  const PageResult plain = Fetch(url, Printed());
  const PageResult moved = Fetch(url, Printed([](RequestOptions& o) { o.pdfMargins = "30mm,10mm,10mm,1.5in"; }));
  ASSERT_EQ(plain.kind, PageResult::Kind::Page) << plain.reason;
  ASSERT_EQ(moved.kind, PageResult::Kind::Page) << moved.reason;
  const Testing::WordBox before = FirstWord(plain), after = FirstWord(moved);
  ASSERT_EQ(before.word, "ONLY");
  ASSERT_EQ(after.word, "ONLY");
  const double mm = 72 / 25.4;
  EXPECT_NEAR(after.x - before.x, (38.1 - 10) * mm, 2) << "left margin";
  EXPECT_NEAR(after.y - before.y, (30 - 10) * mm, 2) << "top margin";

  // The block's centre: the 10 mm margin and 100 CSS px (75 pt) in.
  const int centre = static_cast<int>(10 * mm + 75);
  const QColor without = PdfFile(plain.pdf).Page(1).pixelColor(centre, centre);
  EXPECT_EQ(without, QColor(Qt::white)) << without.name().toStdString();
  const PageResult withBackground = Fetch(url, Printed([](RequestOptions& o) { o.pdfBackground = true; }));
  ASSERT_EQ(withBackground.kind, PageResult::Kind::Page) << withBackground.reason;
  const QColor with = PdfFile(withBackground.pdf).Page(1).pixelColor(centre, centre);
  EXPECT_LT(with.red(), 40) << with.name().toStdString();
  EXPECT_GT(with.green(), 150) << with.name().toStdString();
  EXPECT_LT(with.blue(), 40) << with.name().toStdString();
}

// Page ranges keep those pages; what an engine cannot do, and a range past
// the last page, is an error that says so.
TEST_P(HostRoadTest, PageRangesAndWhatAnEngineRefuses) {
  const std::string url = server_.Url("/paged?n=10");
  const PageResult run = Fetch(url, Printed([](RequestOptions& o) { o.pdfRanges = "2-4"; }));
  ASSERT_EQ(run.kind, PageResult::Kind::Page) << run.reason;
  std::vector<std::string> pages = PdfFile(run.pdf).PageTexts();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(Contains(pages[0], "Page 2 of 10") && Contains(pages[2], "Page 4 of 10"));

  const PageResult past = Fetch(url, Printed([](RequestOptions& o) { o.pdfRanges = "12-14"; }));
  EXPECT_EQ(past.kind, PageResult::Kind::Error);
  EXPECT_EQ(past.reason, std::string("pdf_ranges: ") + Browser::PdfSettings::kPastTheEnd);
  EXPECT_TRUE(past.pdf.empty());

  const PageResult several = Fetch(url, Printed([](RequestOptions& o) { o.pdfRanges = "1-2,5"; }));
  const PageResult screen = Fetch(server_.Url("/article"), Printed([](RequestOptions& o) { o.pdfMedia = "screen"; }));
  if (WebKit()) {
    EXPECT_EQ(several.reason, "pdf_ranges: this engine prints one range of pages (FIRST-LAST)");
    EXPECT_EQ(screen.reason, "pdf_media: this engine lays pages out for print only");
    return;
  }
  ASSERT_EQ(several.kind, PageResult::Kind::Page) << several.reason;
  pages = PdfFile(several.pdf).PageTexts();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(Contains(pages[1], "Page 2 of 10") && Contains(pages[2], "Page 5 of 10"));
  ASSERT_EQ(screen.kind, PageResult::Kind::Page) << screen.reason;
  const std::string first = PdfFile(screen.pdf).PageTexts().at(0);
  EXPECT_TRUE(Contains(first, "ONLY ON SCREEN"));
  EXPECT_FALSE(Contains(first, "ONLY IN PRINT"));
}

// Values no host may print with reach a host only through a raw table;
// it answers an error naming the option.
TEST_P(HostRoadTest, BadPdfValuesAreRefusedByName) {
  const struct {
    const char* key;
    std::string value;
  } cases[] = {{"pdf_paper", "B9"}, {"pdf_margins", "200mm"}, {"pdf_ranges", "3-1"}, {"pdf_scale", "7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Browser::Request::OptionTable table = {{"pdf", true}, {c.key, c.value}};
    const PageResult r = connection_->SubmitTable(server_.Url("/article"), table)->Wait(60000);
    EXPECT_EQ(r.kind, PageResult::Kind::Error);
    EXPECT_EQ(r.reason.rfind(std::string(c.key) + ": ", 0), 0u) << r.reason;
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
