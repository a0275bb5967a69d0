// PageAnswer: reads a frame's page for its answer, in this order: the
// document's last modification; its kind (HTML, XML, or XML the browser
// shows as text, such as a feed); for a page answered as HTML the request's
// script and then its snapshot (none for a PDF request, whose page the
// frame prints after these reads: PagePrint); the regions' attributes when
// asked for; and the content: the XML as the document holds it (the response's bytes for
// XML shown as text), else the rendered HTML or its native serialization
// (`vorn`). An XML page with a style sheet is answered like an HTML page.
//
// Every read is bounded by the read time-out it is given, and each one
// looks at the frame's control afresh: the reads pump the message loop, and
// a control that is gone meanwhile is read as empty. The snapshot resizes
// the frame's window to the whole document first, which its control takes
// as its viewport, unless the request asks for only the viewport's area.
//
// Main thread only; make one per answer. The frame's control slot, window
// and options must outlive it.
#ifndef KUVO_MSHTML_PAGEANSWER_H
#define KUVO_MSHTML_PAGEANSWER_H

#include <memory>
#include <optional>
#include <string>

#include <log4cplus/logger.h>

#include "CImage.h"
#include "Document.h"
#include "Option.h"
#include "WebBrowser.h"
#include "Window.h"

class PageAnswer {
 public:
  typedef Kuvo::Browser::Option::RecordOf<Kuvo::Browser::Option::TridentOptions>::Type Options;

  // What the answer carries besides its URL.
  struct Content {
    std::string lastModified;
    std::string content;
    CViewHolder image;
    // Why the request's snapshot area could not be taken (a selector that
    // matches nothing, an area outside the page); the request is then an
    // error.
    std::string refused;
  };

  PageAnswer(const std::unique_ptr<Kuvo::Platform::WebBrowser>& browser, Kuvo::Platform::Window& window,
             const Options& options, int readTimeoutMs, const log4cplus::Logger& logger);

  Content Read();

  // Runs the request's script in the page; its last expression's value as
  // JSON text when the request asks for it (nullopt otherwise, for none,
  // or without a control).
  std::optional<std::string> ProcessOptScript();

 private:
  bool GetLastModified(std::string& out);
  bool GetMimeType(std::string& out);
  bool IsXMLDocument();
  bool HasXmlStylesheet();
  // The main response was XML that the browser shows as text.
  bool IsXmlShownAsText();
  bool GetXML(std::string& out);
  bool GetResponseXML(std::string& out);
  bool GetRenderedHTML(std::string& out);
  bool GetSnapshot(CViewHolder& image, std::string* refused);
  bool ProcessOptCoordinate();
  // The control's current document, its reads bounded by readTimeoutMs_.
  Kuvo::Platform::Document Page() const { return browser_->GetDocument(readTimeoutMs_); }

  const std::unique_ptr<Kuvo::Platform::WebBrowser>& browser_;
  Kuvo::Platform::Window& window_;
  const Options& options_;
  const int readTimeoutMs_;
  log4cplus::Logger logger_;
};

#endif
