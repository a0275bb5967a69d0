// Kuvo::Browser::PdfSettings: how a page is printed when a request asks for
// a PDF (option `pdf`), from the options
//   pdf_paper       A3, A4, A5, Letter, Legal, Tabloid (any case), or
//                   WIDTHxHEIGHT with a unit: "210x297mm", "8.5x11in",
//                   "21x29.7cm" (default: the page's own CSS @page size
//                   where the engine can take it, else Letter);
//   pdf_landscape   the paper turned (boolean);
//   pdf_margins     top,right,bottom,left, each a number with an optional
//                   unit (mm when none; cm, in, px at 96 per inch), or one
//                   value for all four (default 10mm);
//   pdf_background  backgrounds printed (boolean; default off);
//   pdf_scale       0.1 to 2 (default 1);
//   pdf_ranges      pages to keep, "1-3,5", ascending and not overlapping
//                   (default all);
//   pdf_media       print (default) or screen: which CSS media the page is
//                   laid out for.
// Every value is checked here, so that both hosts refuse the same ones with
// the same words; margins that leave no room on the paper are refused.
//
// The answer of a PDF request carries, in place of the packed snapshot,
// kAnswerMarker followed by the PDF file. The marker's first byte is not a
// valid first byte of a FastLZ block (its level bits say 3), so that a
// reader that takes the field for a packed bitmap fails at once.
#ifndef KUVO_KERNEL_PDFSETTINGS_H
#define KUVO_KERNEL_PDFSETTINGS_H

#include <string>
#include <utility>
#include <vector>

#include "Option.h"

namespace Kuvo {
namespace Browser {

class PdfSettings {
 public:
  static constexpr char kAnswerMarker[] = "KuvoPDF\n";
  static constexpr std::size_t kAnswerMarkerLength = sizeof(kAnswerMarker) - 1;

  // Why a request's pages were not printed: a range begins past the last.
  static constexpr char kPastTheEnd[] = "a range starts past the document's last page";

  static constexpr double kMinScale = 0.1;
  static constexpr double kMaxScale = 2.0;
  // The paper's sides, in millimetres.
  static constexpr double kMinSideMm = 10;
  static constexpr double kMaxSideMm = 5000;

  // The settings of `record`, an option record of either program; false,
  // with the option at fault and why in `*why`, for a value that does not
  // parse or margins that leave no room.
  template <class Record>
  static bool Of(const Record& record, PdfSettings* out, std::string* why) {
    return Make(Option::Get<Option::PdfPaper>(record), Option::Get<Option::PdfLandscape>(record),
                Option::Get<Option::PdfMargins>(record), Option::Get<Option::PdfBackground>(record),
                Option::Get<Option::PdfScale>(record), Option::Get<Option::PdfRanges>(record),
                Option::Get<Option::PdfMedia>(record), out, why);
  }
  static bool Make(const std::string& paper, bool landscape, const std::string& margins, bool background,
                   const std::string& scale, const std::string& ranges, const std::string& media, PdfSettings* out,
                   std::string* why);

  // Whether a host can serve `record`'s PDF request: true when it asks for
  // none or its PDF options parse; else false with why in `*why`.
  template <class Record>
  static bool Accepts(const Record& record, std::string* why) {
    PdfSettings settings;
    return !Option::Get<Option::Pdf>(record) || Of(record, &settings, why);
  }

  // Whether `field` (a result record's snapshot field) holds a PDF answer.
  static bool IsAnswer(const std::string& field);

  // The paper as printed (turned for landscape), in millimetres.
  double WidthMm() const { return widthMm_; }
  double HeightMm() const { return heightMm_; }
  bool Landscape() const { return landscape_; }
  // No paper was asked for: the page's own @page size may be taken.
  bool CssPageSize() const { return cssPageSize_; }
  // Top, right, bottom, left, in millimetres.
  const double* MarginsMm() const { return margins_; }
  bool Background() const { return background_; }
  double Scale() const { return scale_; }
  // First and last page of each range, ascending; empty for all pages.
  const std::vector<std::pair<int, int>>& Ranges() const { return ranges_; }
  // The ranges as "1-3,5"; empty for all pages.
  std::string RangesText() const;
  bool ScreenMedia() const { return screen_; }

 private:
  static bool ParsePaper(const std::string& text, double* width, double* height);
  static bool ParseLength(const std::string& text, double* mm);
  static bool ParseRanges(const std::string& text, std::vector<std::pair<int, int>>* out, std::string* why);

  double widthMm_ = 215.9;  // Letter
  double heightMm_ = 279.4;
  bool landscape_ = false;
  bool cssPageSize_ = true;
  double margins_[4] = {10, 10, 10, 10};
  bool background_ = false;
  double scale_ = 1;
  std::vector<std::pair<int, int>> ranges_;
  bool screen_ = false;
};

}  // namespace Browser
}  // namespace Kuvo

#endif  // KUVO_KERNEL_PDFSETTINGS_H
