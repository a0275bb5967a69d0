/*
 * Prints a frame's document to PDF into an answer file while the message loop keeps running. Start
 * parses the PDF settings, checks that the control exists and opens the answer file, giving up
 * with a reason at the first failure. The constructor then starts the print, streaming each chunk
 * into the file's Write. When the browser reports the end, OnPrinted undoes the media emulation,
 * closes the file and hands the file or an error text to `done`.
 */
#include "PagePrint.h"

#include <cstddef>
#include <utility>

#include <log4cplus/loggingmacros.h>
#include <nlohmann/json.hpp>

namespace Option = Kuvo::Browser::Option;
using Kuvo::Browser::AnswerFile;
using Kuvo::Browser::PdfSettings;

namespace {

// Page.printToPDF takes inches, so every millimetre setting is divided by this; A4's 210 mm
// becomes 210 / 25.4 ≈ 8.27 inches.
constexpr double kMmPerInch = 25.4;

// Page.printToPDF's parameters for `settings`; the paper is given as
// printed, so it is never turned again.
nlohmann::json PrintParameters(const PdfSettings& settings) {
  // The four margins are read in the order top, right, bottom, left.
  const double* margins = settings.MarginsMm();
  return {{"paperWidth", settings.WidthMm() / kMmPerInch},   {"paperHeight", settings.HeightMm() / kMmPerInch},
          {"marginTop", margins[0] / kMmPerInch},            {"marginRight", margins[1] / kMmPerInch},
          {"marginBottom", margins[2] / kMmPerInch},         {"marginLeft", margins[3] / kMmPerInch},
          {"printBackground", settings.Background()},        {"scale", settings.Scale()},
          {"pageRanges", settings.RangesText()},             {"preferCSSPageSize", settings.CssPageSize()},
          {"displayHeaderFooter", false}};
}

}  // namespace

// The settings are parsed before the control is checked, so a malformed option is reported even
// when the page is gone. The file is opened last, only once both checks pass.
std::unique_ptr<PagePrint> PagePrint::Start(const std::unique_ptr<Kuvo::Platform::WebBrowser>& browser,
                                            const Options& options, int readTimeoutMs,
                                            const log4cplus::Logger& logger, Done done, std::string* refused) {
  PdfSettings settings;
  if (!PdfSettings::Of(options, &settings, refused)) return nullptr;
  if (!browser) {
    *refused = std::string(Option::Pdf::Key()) + ": the page is gone";
    return nullptr;
  }
  std::shared_ptr<AnswerFile> file = PdfSettings::StartAnswer(refused);
  if (!file) return nullptr;
  return std::unique_ptr<PagePrint>(
      new PagePrint(browser->GetDocument(readTimeoutMs), settings, std::move(file), logger, std::move(done)));
}

PagePrint::PagePrint(Kuvo::Platform::Document document, const PdfSettings& settings,
                     std::shared_ptr<AnswerFile> file, const log4cplus::Logger& logger, Done done)
    : document_(std::move(document)),
      settings_(settings),
      file_(std::move(file)),
      logger_(logger),
      done_(std::move(done)) {
  LOG4CPLUS_DEBUG(logger_, "PagePrint => printing");
  // Screen media is set before the print starts and cleared again in OnPrinted.
  if (settings_.ScreenMedia()) document_.EmulateMedia("screen");
  // The write callback holds a raw pointer, which stays valid while `file_` keeps the file.
  AnswerFile* target = file_.get();
  print_ = document_.StartPrint(
      PrintParameters(settings_), [target](const char* data, std::size_t size) { return target->Write(data, size); },
      [this](const std::string& error) { OnPrinted(error); });
}

void PagePrint::OnPrinted(const std::string& printError) {
  // An empty media name ends the emulation before `done` runs.
  if (settings_.ScreenMedia()) document_.EmulateMedia("");
  std::string error = printError;
  // A failed Close only matters when printing itself succeeded; a print error is reported in its
  // place.
  if (error.empty() && !file_->Close()) error = "the printed file could not be stored";
  // The owner may destroy this object from inside `done`.
  Done done = std::move(done_);
  // Moving the file and `done` into locals keeps both alive even if `done` destroys this object.
  std::shared_ptr<AnswerFile> file = std::move(file_);
  if (!error.empty()) {
    LOG4CPLUS_WARN(logger_, "PagePrint => " << error);
    // Only an error text containing "range", when ranges were given, is blamed on the PdfRanges
    // option. For example, ranges "5-6" on a three-page document give the PdfRanges key followed
    // by kPastTheEnd.
    const bool pastTheEnd = !settings_.Ranges().empty() && error.find("range") != std::string::npos;
    done(nullptr, pastTheEnd ? std::string(Option::PdfRanges::Key()) + ": " + PdfSettings::kPastTheEnd
                             : std::string(Option::Pdf::Key()) + ": the page could not be printed (" + error + ")");
    return;
  }
  LOG4CPLUS_DEBUG(logger_, "PagePrint => printed " << file->Size() << " bytes");
  done(std::move(file), std::string());
}
