// The PDF options: papers, margins, scale, ranges and media as both hosts
// take them, the errors that name the option, and the answer's marker,
// which no FastLZ decoder takes for a packed block.
#include "PdfSettings.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReferenceDecoder.h"
#include "SnapshotReader.h"

namespace Kuvo {
namespace Browser {
namespace {

// Calls Make with defaults for the unused options; if Make refuses, the test fails with the reason
// it gave.
PdfSettings Made(const std::string& paper, bool landscape, const std::string& margins, const std::string& scale = "",
                 const std::string& ranges = "", const std::string& media = "") {
  PdfSettings settings;
  std::string why;
  EXPECT_TRUE(PdfSettings::Make(paper, landscape, margins, false, scale, ranges, media, &settings, &why)) << why;
  return settings;
}

TEST(PdfSettingsTest, PapersMarginsScaleRangesAndMedia) {
  const struct {
    const char* paper;
    bool landscape;
    double width, height;
  } papers[] = {
      {"", false, 215.9, 279.4},         {"A4", false, 210, 297},      {"a4", true, 297, 210},
      {"Letter", false, 215.9, 279.4},   {"210x297mm", false, 210, 297}, {"8.5x11in", false, 215.9, 279.4},
      {"21x29.7cm", false, 210, 297},    {" legal ", false, 215.9, 355.6}, {"100x50mm", true, 50, 100},
  };
  // Paper names are case-insensitive and trimmed, and an empty name is Letter. A custom size is
  // width x height with mm, cm or in, and landscape swaps the two sides.
  for (const auto& p : papers) {
    const PdfSettings settings = Made(p.paper, p.landscape, "");
    EXPECT_NEAR(settings.WidthMm(), p.width, 1e-9) << p.paper;
    EXPECT_NEAR(settings.HeightMm(), p.height, 1e-9) << p.paper;
  }
  const PdfSettings defaults = Made("", false, "");
  // The defaults are 10 mm on each side, scale 1, no ranges and not screen media.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(defaults.MarginsMm()[i], 10);
  EXPECT_EQ(defaults.Scale(), 1);
  EXPECT_TRUE(defaults.Ranges().empty());
  EXPECT_FALSE(defaults.ScreenMedia());

  // Four comma-separated margins: a bare number is mm, 0.5in is 12.7 mm, and 96px is 25.4 mm, i.e.
  // one inch.
  const PdfSettings margins = Made("A4", false, "1cm, 0.5in,20,96px");
  const double expected[] = {10, 12.7, 20, 25.4};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(margins.MarginsMm()[i], expected[i], 1e-9) << i;
  // A single value fills all four sides; the fourth is checked here.
  EXPECT_EQ(Made("A4", false, "0").MarginsMm()[3], 0);

  const PdfSettings other = Made("", false, "", "0.5", "1-3, 5,7-7,9-12", "Screen");
  EXPECT_EQ(other.Scale(), 0.5);
  // Ranges come back with spaces dropped, and 7-7 is written as 7.
  EXPECT_EQ(other.RangesText(), "1-3,5,7,9-12");
  EXPECT_TRUE(other.ScreenMedia());
}

// Refused cases include a size without a unit, a page that is too small or too large, and margins
// that are not one or four values, are negative or use an exponent. Also refused are margins whose
// sum passes the page, e.g. 150+150 mm > 297 mm, scales of 0 or 2.5 or a decimal comma, and ranges
// that are reversed, out of order, overlapping, zero or not numbers.
TEST(PdfSettingsTest, BadValuesNameTheirOption) {
  const struct {
    const char* paper;
    bool landscape;
    const char* margins;
    const char* scale;
    const char* ranges;
    const char* media;
    const char* key;
  } cases[] = {
      {"B5", false, "", "", "", "", "pdf_paper"},
      {"210x297", false, "", "", "", "", "pdf_paper"},  // a size needs its unit
      {"210x297furlong", false, "", "", "", "", "pdf_paper"},
      {"5x5mm", false, "", "", "", "", "pdf_paper"},
      {"6000x100mm", false, "", "", "", "", "pdf_paper"},
      {"A4", false, "10,10,10", "", "", "", "pdf_margins"},
      {"A4", false, "-1", "", "", "", "pdf_margins"},
      {"A4", false, "1e3", "", "", "", "pdf_margins"},
      {"A4", false, "150,0,150,0", "", "", "", "pdf_margins"},  // past the page's height
      {"A4", true, "0,150,0,150", "", "", "", "pdf_margins"},   // past the turned page's width
      {"", false, "", "0", "", "", "pdf_scale"},
      {"", false, "", "2.5", "", "", "pdf_scale"},
      {"", false, "", "1,5", "", "", "pdf_scale"},
      {"", false, "", "", "3-1", "", "pdf_ranges"},
      {"", false, "", "", "5,1-3", "", "pdf_ranges"},
      {"", false, "", "", "1-3,3-4", "", "pdf_ranges"},
      {"", false, "", "", "0", "", "pdf_ranges"},
      {"", false, "", "", "a-b", "", "pdf_ranges"},
      {"", false, "", "", "", "paper", "pdf_media"},
  };
  for (const auto& c : cases) {
    PdfSettings settings;
    std::string why;
    EXPECT_FALSE(PdfSettings::Make(c.paper, c.landscape, c.margins, false, c.scale, c.ranges, c.media, &settings, &why))
        << c.key;
    // rfind at position 0 checks that the reason starts with the option key and ": ".
    EXPECT_EQ(why.rfind(std::string(c.key) + ": ", 0), 0u) << why;
  }
}

// A PDF answer in the snapshot field is refused by the format's reference
// decoder and by our reader, instead of being unpacked into something.
TEST(PdfSettingsTest, TheAnswerMarkerIsNoPackedBlock) {
  // The marker is followed by the start of a real PDF, binary comment bytes included.
  const std::string field = std::string(PdfSettings::kAnswerMarker) + "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n";
  EXPECT_TRUE(PdfSettings::IsAnswer(field));
  // The marker counts only at the very start, and the marker text alone is not an answer.
  EXPECT_FALSE(PdfSettings::IsAnswer(field.substr(1)));
  EXPECT_FALSE(PdfSettings::IsAnswer("KuvoPDF"));
  const std::vector<std::uint8_t> block(field.begin(), field.end());
  std::vector<std::uint8_t> out;
  Testing::FastlzStats stats;
  // Both the strict and the format-only checks refuse the block.
  EXPECT_FALSE(Testing::ReferenceDecode(block, &out, &stats, Testing::FastlzCheck::kStrict));
  EXPECT_FALSE(Testing::ReferenceDecode(block, &out, &stats, Testing::FastlzCheck::kFormat));
  // SnapshotReader also refuses the field with its own Error instead of unpacking it.
  EXPECT_THROW(SnapshotReader(1 << 20).Unpack(field), SnapshotReader::Error);
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
