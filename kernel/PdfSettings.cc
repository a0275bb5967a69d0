/*
 * Checks the PDF options and turns them into millimetre-based settings. Make runs its checks in a
 * fixed order (paper, margins, room left, scale, ranges, media) and keeps only the first problem,
 * because each later check runs only while none has been found. Paper and margin texts are
 * trimmed, lower-cased and converted to millimetres by the helpers here. *out is written only when
 * every check passes.
 */
#include "PdfSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

namespace Kuvo {
namespace Browser {

namespace {

constexpr double kMmPerInch = 25.4;

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Trims spaces only, not tabs; text made only of spaces becomes empty.
std::string Trimmed(const std::string& text) {
  const std::string::size_type first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A plain decimal number (no sign, no exponent), whatever the locale;
// false for anything else.
bool ParseNumber(const std::string& text, double* out) {
  // The character filter rejects signs, exponents, "inf" and "nan", which from_chars would
  // otherwise accept. For "1.2.3", from_chars stops at the second dot, so the end-pointer check
  // fails.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && std::isfinite(*out);
}

// Millimetres per unit; 0 for an unknown unit.
double UnitMm(const std::string& unit) {
  // An empty unit means millimetres. A pixel is 1/96 inch, about 0.2646 mm.
  if (unit.empty() || unit == "mm") return 1;
  if (unit == "cm") return 10;
  if (unit == "in") return kMmPerInch;
  if (unit == "px") return kMmPerInch / 96;
  return 0;
}

std::string Problem(const char* key, const std::string& what) { return std::string(key) + ": " + what; }

}  // namespace

// Gives the constexpr array a definition for its use in IsAnswer under pre-C++17 rules.
constexpr char PdfSettings::kAnswerMarker[];

bool PdfSettings::ParseLength(const std::string& text, double* mm) {
  const std::string lower = Lower(Trimmed(text));
  // The unit starts at the first character that is not a digit or a dot. "0.5in" splits into "0.5"
  // and "in", giving 12.7 mm. "2.5 cm" gives the unit " cm", which is unknown.
  const std::string::size_type unitAt = lower.find_first_not_of("0123456789.");
  const double perUnit = UnitMm(unitAt == std::string::npos ? std::string() : lower.substr(unitAt));
  double value = 0;
  if (perUnit == 0 || !ParseNumber(lower.substr(0, unitAt), &value)) return false;
  *mm = value * perUnit;
  return true;
}

bool PdfSettings::ParsePaper(const std::string& text, double* width, double* height) {
  const std::string lower = Lower(Trimmed(text));
  const struct {
    const char* name;
    double width, height;
  } named[] = {
      {"a3", 297, 420}, {"a4", 210, 297}, {"a5", 148, 210}, {"letter", 215.9, 279.4}, {"legal", 215.9, 355.6},
      {"tabloid", 279.4, 431.8},
  };
  // Named sizes are portrait, in millimetres; landscape turns them later in Make.
  for (const auto& paper : named) {
    if (lower == paper.name) {
      *width = paper.width;
      *height = paper.height;
      return true;
    }
  }
  // WIDTHxHEIGHT with one unit at the end: "210x297mm", "8.5x11in".
  const std::string::size_type x = lower.find('x');
  if (x == std::string::npos) return false;
  // The unit is searched for only after the 'x' and then appended to the width. For "8.5x11in",
  // the width becomes "8.5in" = 215.9 mm and the height "11in" = 279.4 mm. "210mmx297mm" yields a
  // width of "210mmmm", which fails.
  const std::string::size_type unitAt = lower.find_first_not_of("0123456789.", x + 1);
  if (unitAt == std::string::npos) return false;  // the unit is required here
  const std::string unit = lower.substr(unitAt);
  return UnitMm(unit) != 0 && ParseLength(lower.substr(0, x) + unit, width) &&
         ParseLength(lower.substr(x + 1), height);
}

bool PdfSettings::ParseRanges(const std::string& text, std::vector<std::pair<int, int>>* out, std::string* why) {
  std::stringstream pieces(text);
  int last = 0;
  // "1,,3" gives an empty piece, which is rejected. A trailing comma yields no further piece.
  for (std::string piece; std::getline(pieces, piece, ',');) {
    piece = Trimmed(piece);
    const std::string::size_type dash = piece.find('-');
    // A single page "5" becomes the range 5-5. "-3" leaves the first number empty, so it is
    // rejected.
    const std::string first = dash == std::string::npos ? piece : piece.substr(0, dash);
    const std::string second = dash == std::string::npos ? piece : piece.substr(dash + 1);
    int from = 0, to = 0;
    const auto parse = [](const std::string& number, int* value) {
      const auto result = std::from_chars(number.data(), number.data() + number.size(), *value);
      // from_chars accepts no '+' and no spaces, so only the whole piece's outer spaces are
      // allowed; "1 - 3" fails.
      return !number.empty() && result.ec == std::errc() && result.ptr == number.data() + number.size() &&
             *value >= 1;
    };
    if (!parse(first, &from) || !parse(second, &to)) {
      *why = "\"" + piece + "\" is not a page or FIRST-LAST (pages count from 1)";
      return false;
    }
    // last starts at 0 and becomes each range's end. So "1-3,3" is refused because 3 <= 3, and
    // "3-1" is refused because from > to.
    if (from > to || from <= last) {
      *why = "\"" + piece + "\" is out of order: ranges go up and do not overlap";
      return false;
    }
    out->emplace_back(from, to);
    last = to;
  }
  return true;
}

bool PdfSettings::Make(const std::string& paper, bool landscape, const std::string& margins, bool background,
                       const std::string& scale, const std::string& ranges, const std::string& media,
                       PdfSettings* out, std::string* why) {
  PdfSettings settings;
  std::string problem;
  // Starts from Letter, so the bounds check also passes when no paper is given.
  double width = settings.widthMm_, height = settings.heightMm_;
  if (!paper.empty() && !ParsePaper(paper, &width, &height)) {
    problem = Problem(Option::PdfPaper::Key(), "\"" + paper +
                                                   "\" is not A3, A4, A5, Letter, Legal, Tabloid or WIDTHxHEIGHT "
                                                   "with a unit (mm, cm, in, px)");
  } else if (std::min(width, height) < kMinSideMm || std::max(width, height) > kMaxSideMm) {
    problem = Problem(Option::PdfPaper::Key(), "each side must be 10 mm to 5000 mm");
  }
  // Sides are swapped only after the bounds check. A4 landscape is 297 x 210 mm.
  settings.widthMm_ = landscape ? height : width;
  settings.heightMm_ = landscape ? width : height;
  settings.landscape_ = landscape;
  settings.cssPageSize_ = paper.empty();
  if (problem.empty() && !margins.empty()) {
    std::vector<std::string> values;
    std::stringstream pieces(margins);
    for (std::string piece; std::getline(pieces, piece, ',');) values.push_back(piece);
    // One value is copied to all four sides. Two or three values fail the size check below.
    if (values.size() == 1) values.assign(4, values.front());
    bool parsed = values.size() == 4;
    // Parses straight into margins_ and stops at the first bad value.
    for (std::size_t i = 0; parsed && i < 4; ++i) parsed = ParseLength(values[i], &settings.margins_[i]);
    if (!parsed) {
      problem = Problem(Option::PdfMargins::Key(), "\"" + margins + "\" is not TOP,RIGHT,BOTTOM,LEFT (or one value), "
                                                       "each a number with an optional unit (mm, cm, in, px)");
    }
  }
  // Checked against the turned paper. On Letter portrait (279.4 mm high), margins "140mm" give 280
  // mm top plus bottom and are refused.
  if (problem.empty() && (settings.margins_[0] + settings.margins_[2] >= settings.heightMm_ ||
                          settings.margins_[1] + settings.margins_[3] >= settings.widthMm_)) {
    problem = Problem(Option::PdfMargins::Key(), "the margins leave no room on the paper");
  }
  settings.background_ = background;
  // The scale must be a plain number from 0.1 to 2 inclusive; "1.5" passes and "3" fails.
  if (problem.empty() && !scale.empty() &&
      (!ParseNumber(Trimmed(scale), &settings.scale_) || settings.scale_ < kMinScale || settings.scale_ > kMaxScale)) {
    problem = Problem(Option::PdfScale::Key(), "\"" + scale + "\" is not a number from 0.1 to 2");
  }
  std::string rangeProblem;
  if (problem.empty() && !ranges.empty() && !ParseRanges(ranges, &settings.ranges_, &rangeProblem)) {
    problem = Problem(Option::PdfRanges::Key(), rangeProblem);
  }
  const std::string mediaName = Lower(Trimmed(media));
  // The media name is compared after trimming and lower-casing, so "Screen" is accepted.
  if (problem.empty() && !mediaName.empty() && mediaName != "print" && mediaName != "screen") {
    problem = Problem(Option::PdfMedia::Key(), "\"" + media + "\" is not print or screen");
  }
  settings.screen_ = mediaName == "screen";
  // why may be null; on failure *out is left untouched.
  if (!problem.empty()) {
    if (why != nullptr) *why = problem;
    return false;
  }
  *out = std::move(settings);
  return true;
}

// Compares the field's first kAnswerMarkerLength characters; a shorter field compares unequal.
bool PdfSettings::IsAnswer(const std::string& field) { return field.compare(0, kAnswerMarkerLength, kAnswerMarker) == 0; }

// Ranges {1-3, 5-5} give "1-3,5".
std::string PdfSettings::RangesText() const {
  std::string text;
  for (const auto& range : ranges_) {
    if (!text.empty()) text += ",";
    text += std::to_string(range.first);
    if (range.second != range.first) text += "-" + std::to_string(range.second);
  }
  return text;
}

}  // namespace Browser
}  // namespace Kuvo
