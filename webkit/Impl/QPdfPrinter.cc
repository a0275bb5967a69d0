#include "QPdfPrinter.h"

#include <system_error>

#include <QDir>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QSizeF>
#include <QString>
#include <QTemporaryFile>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>

namespace {

using Kuvo::Browser::PdfSettings;
namespace Option = Kuvo::Browser::Option;

// A PDF printer that counts the breaks between the pages it is given and
// prints at `scale`. The frame lays a page out at the paper's width in CSS
// pixels of 1/96 in, measured by the printer's resolution: a resolution
// said to be `scale` times the true one widens the layout by 1/scale and
// draws each CSS pixel `scale` times as large, so the page comes out at
// that scale.
class CountingPrinter : public QPrinter {
 public:
  explicit CountingPrinter(double scale) : QPrinter(QPrinter::HighResolution), scale_(scale) {}
  bool newPage() override {
    ++breaks;
    return QPrinter::newPage();
  }
  int breaks = 0;

 protected:
  int metric(PaintDeviceMetric which) const override {
    const int value = QPrinter::metric(which);
    return which == PdmDpiX || which == PdmDpiY ? qRound(value * scale_) : value;
  }

 private:
  const double scale_;
};

// Sets whether a page prints backgrounds until printing ends.
class PrintBackgrounds {
 public:
  PrintBackgrounds(QWebPage* page, bool background)
      : page_(page), before_(page->settings()->testAttribute(QWebSettings::PrintElementBackgrounds)) {
    page_->settings()->setAttribute(QWebSettings::PrintElementBackgrounds, background);
  }
  ~PrintBackgrounds() { page_->settings()->setAttribute(QWebSettings::PrintElementBackgrounds, before_); }
  PrintBackgrounds(const PrintBackgrounds&) = delete;
  PrintBackgrounds& operator=(const PrintBackgrounds&) = delete;

 private:
  QWebPage* page_;
  const bool before_;
};

}  // namespace

bool QPdfPrinter::Supports(const PdfSettings& settings, std::string* why) {
  if (settings.ScreenMedia()) {
    *why = std::string(Option::PdfMedia::Key()) + ": this engine lays pages out for print only";
    return false;
  }
  if (settings.Ranges().size() > 1) {
    *why = std::string(Option::PdfRanges::Key()) + ": this engine prints one range of pages (FIRST-LAST)";
    return false;
  }
  return true;
}

std::shared_ptr<Kuvo::Browser::AnswerFile> QPdfPrinter::Print(QWebPage* page, std::string* refused) const {
  const std::string pdf = Option::Pdf::Key();
  QTemporaryFile scratch(QStringLiteral("%1/kuvo-print-XXXXXX.pdf").arg(QDir::tempPath()));
  if (!scratch.open()) {
    *refused = pdf + ": no file to print into: " + scratch.errorString().toStdString();
    return nullptr;
  }
  const std::string path = scratch.fileName().toStdString();
  const bool ranged = !settings_.Ranges().empty();
  const int first = ranged ? settings_.Ranges().front().first : 0;
  const int last = ranged ? settings_.Ranges().front().second : 0;
  const int breaks = PrintRun(page, path, first, last);
  if (breaks < 0) {
    *refused = pdf + ": the page could not be printed";
    return nullptr;
  }
  // A run that starts past the last page prints one empty page without a
  // break, as a run of one page does: the page before it tells them apart.
  if (ranged && breaks == 0 && first > 1 && PrintRun(page, "/dev/null", first - 1, first) == 0) {
    *refused = std::string(Option::PdfRanges::Key()) + ": " + PdfSettings::kPastTheEnd;
    return nullptr;
  }
  std::shared_ptr<Kuvo::Browser::AnswerFile> file;
  try {
    file = std::make_shared<Kuvo::Browser::AnswerFile>();
  } catch (const std::system_error& error) {
    *refused = pdf + ": " + error.what();
    return nullptr;
  }
  file->Write(PdfSettings::kAnswerMarker, PdfSettings::kAnswerMarkerLength);
  if (!file->Append(path) || !file->Close()) {
    *refused = pdf + ": the printed file could not be stored";
    return nullptr;
  }
  return file;
}

int QPdfPrinter::PrintRun(QWebPage* page, const std::string& path, int first, int last) const {
  CountingPrinter printer(settings_.Scale());
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(QString::fromStdString(path));
  printer.setCreator(QStringLiteral("render_host_webkit"));
  // The settings give the paper as printed; Qt wants it upright and turned.
  const bool landscape = settings_.Landscape();
  const QSizeF upright = landscape ? QSizeF(settings_.HeightMm(), settings_.WidthMm())
                                   : QSizeF(settings_.WidthMm(), settings_.HeightMm());
  const double* margins = settings_.MarginsMm();
  const QPageLayout layout(QPageSize(upright, QPageSize::Millimeter, QString(), QPageSize::ExactMatch),
                           landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                           QMarginsF(margins[3], margins[0], margins[1], margins[2]), QPageLayout::Millimeter);
  if (!printer.setPageLayout(layout)) {
    return -1;
  }
  if (first > 0) {
    printer.setPrintRange(QPrinter::PageRange);
    printer.setFromTo(first, last);
  }
  {
    const PrintBackgrounds backgrounds(page, settings_.Background());
    page->mainFrame()->print(&printer);
  }
  return printer.printerState() == QPrinter::Error ? -1 : printer.breaks;
}
