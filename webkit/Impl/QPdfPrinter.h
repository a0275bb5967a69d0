// QPdfPrinter: prints a page's main frame into an answer file (the PDF
// marker, then the file) with Qt's printer in PDF mode, as a request's PDF
// options say: paper, orientation and margins as given, backgrounds when
// asked for (the page's PrintElementBackgrounds setting), and the scale.
//
// What this engine cannot do is refused before the page loads (Accepts):
// it lays pages out for print media only and prints one run of pages, so
// `pdf_media=screen` and more than one range are refused. It never takes
// the page's own @page size: without `pdf_paper` it prints on Letter. A
// range that starts past the last page is refused after printing.
//
// Main thread only.
#ifndef KUVO_WEBKIT_QPDFPRINTER_H
#define KUVO_WEBKIT_QPDFPRINTER_H

#include <memory>
#include <string>

#include "AnswerFile.h"
#include "PdfSettings.h"

class QWebPage;

class QPdfPrinter {
 public:
  // Whether this engine can serve `record`'s PDF options; false with the
  // option at fault and why in `*why`.
  template <class Record>
  static bool Accepts(const Record& record, std::string* why) {
    Kuvo::Browser::PdfSettings settings;
    if (!Kuvo::Browser::Option::Get<Kuvo::Browser::Option::Pdf>(record)) return true;
    return Kuvo::Browser::PdfSettings::Of(record, &settings, why) && Supports(settings, why);
  }
  static bool Supports(const Kuvo::Browser::PdfSettings& settings, std::string* why);

  explicit QPdfPrinter(const Kuvo::Browser::PdfSettings& settings) : settings_(settings) {}

  // The printed answer, closed and complete; null with why in `*refused`.
  std::shared_ptr<Kuvo::Browser::AnswerFile> Print(QWebPage* page, std::string* refused) const;

 private:
  // Prints pages `first` to `last` (0, 0: all) into the PDF file at `path`;
  // the number of page breaks made, or -1 on failure.
  int PrintRun(QWebPage* page, const std::string& path, int first, int last) const;

  const Kuvo::Browser::PdfSettings settings_;
};

#endif  // KUVO_WEBKIT_QPDFPRINTER_H
