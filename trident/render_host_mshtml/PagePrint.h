// PagePrint: a frame's page printed as the request's PDF options say
// (paper, margins, scale, ranges, backgrounds, and screen media laid out
// for the print when asked) into an answer file, while the loop goes on:
// the other frames' pages load, are read and print meanwhile, and the
// browser prints several pages at once.
//
// The frame's answer waits for `done`, which runs once, from the loop, with
// the written file or with why the page was not printed, worded for the
// request's error answer: a range past the document's last page names
// pdf_ranges, anything else the pdf option with the browser's reason.
// Destroying the object first drops `done` uncalled; the owner bounds the
// print's time (kTimeoutMs).
//
// Main thread only. The frame's control must outlive the object.
#ifndef KUVO_MSHTML_PAGEPRINT_H
#define KUVO_MSHTML_PAGEPRINT_H

#include <functional>
#include <memory>
#include <string>

#include <log4cplus/logger.h>

#include "AnswerFile.h"
#include "Document.h"
#include "Option.h"
#include "PdfPrint.h"
#include "PdfSettings.h"
#include "WebBrowser.h"

class PagePrint {
 public:
  typedef Kuvo::Browser::Option::RecordOf<Kuvo::Browser::Option::TridentOptions>::Type Options;
  typedef std::function<void(std::shared_ptr<Kuvo::Browser::AnswerFile> file, const std::string& refused)> Done;

  // How long printing may take: the browser lays a long document out anew
  // for the paper and writes it, seconds per hundred pages here.
  static constexpr int kTimeoutMs = 180000;

  // Starts printing the control's page; nullptr, with the reason in
  // `*refused`, when it cannot start (options that do not parse, no page,
  // no answer file). `readTimeoutMs` bounds the media emulation's calls.
  static std::unique_ptr<PagePrint> Start(const std::unique_ptr<Kuvo::Platform::WebBrowser>& browser,
                                          const Options& options, int readTimeoutMs, const log4cplus::Logger& logger,
                                          Done done, std::string* refused);

  PagePrint(const PagePrint&) = delete;
  PagePrint& operator=(const PagePrint&) = delete;

 private:
  PagePrint(Kuvo::Platform::Document document, const Kuvo::Browser::PdfSettings& settings,
            std::shared_ptr<Kuvo::Browser::AnswerFile> file, const log4cplus::Logger& logger, Done done);
  void OnPrinted(const std::string& error);

  Kuvo::Platform::Document document_;
  Kuvo::Browser::PdfSettings settings_;
  std::shared_ptr<Kuvo::Browser::AnswerFile> file_;
  log4cplus::Logger logger_;
  Done done_;
  std::unique_ptr<Kuvo::Platform::PdfPrint> print_;
};

#endif
