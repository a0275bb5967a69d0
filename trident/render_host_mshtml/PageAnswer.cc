// PageAnswer: the reads of a page that make up its answer.
#include "PageAnswer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include <log4cplus/loggingmacros.h>

#include "AnswerDetails.h"
#include "CaptureArea.h"
#include "CoordinateRegions.h"
#include "VornBodySerializer.h"

using Kuvo::Browser::Option::Get;
namespace Option = Kuvo::Browser::Option;

namespace {

// A read of the page into `out`; false (and `out` left alone) when it failed.
bool Assign(const std::optional<std::string>& value, std::string& out) {
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace

PageAnswer::PageAnswer(const std::unique_ptr<Kuvo::Platform::WebBrowser>& browser, Kuvo::Platform::Window& window,
                       const Options& options, int readTimeoutMs, const log4cplus::Logger& logger)
    : browser_(browser), window_(window), options_(options), readTimeoutMs_(readTimeoutMs), logger_(logger) {}

PageAnswer::Content PageAnswer::Read() {
  LOG4CPLUS_DEBUG(logger_, "PageAnswer::Read");
  Content answer;
  GetLastModified(answer.lastModified);

  bool isXml = false;
  std::string mimeType;
  // The platform's mime type tells XML from HTML exactly as the XML
  // document's presence would; that is only read when the type is not.
  if (GetMimeType(mimeType)) {
    isXml = mimeType == Kuvo::Platform::Document::kXmlDocument;
  } else if (browser_) {
    isXml = IsXMLDocument();
  }
  // XML the browser shows as text (a feed) is answered as the XML it is.
  const bool xmlAsText = !isXml && IsXmlShownAsText();
  isXml = isXml || xmlAsText;
  if (isXml && !xmlAsText && HasXmlStylesheet()) {
    isXml = false;  // answered like an HTML page
  }
  std::optional<std::string> scriptValue;
  if (!isXml && !Get<Option::Script>(options_).empty()) {
    scriptValue = ProcessOptScript();
  }
  answer.lastModified += Kuvo::Browser::AnswerDetails::Encode(
      Get<Option::ReportStatus>(options_), browser_ ? browser_->ResponseStatus() : 0,
      Get<Option::ScriptResult>(options_), scriptValue);
  // A PDF request's page is printed after these reads (PagePrint).
  if (!isXml && Get<Option::Snapshot>(options_) && !Get<Option::Pdf>(options_)) {
    answer.image.image.reset(new CImage());
    GetSnapshot(answer.image, &answer.refused);
  }
  if (Get<Option::Coordinate>(options_)) {
    ProcessOptCoordinate();
  }
  if (!isXml || !(xmlAsText ? GetResponseXML(answer.content) : GetXML(answer.content))) {
    GetRenderedHTML(answer.content);
  }
  return answer;
}

std::optional<std::string> PageAnswer::ProcessOptScript() {
  LOG4CPLUS_DEBUG(logger_, "CFrame::ProcessOptScript");
  if (!browser_) {
    return std::nullopt;
  }
  const std::string& script = Get<Option::Script>(options_);
  LOG4CPLUS_INFO(logger_, "Execute script: " << script);
  if (Get<Option::ScriptResult>(options_)) return Page().ExecScriptValue(script);
  Page().ExecScript(script);
  return std::nullopt;
}

bool PageAnswer::GetLastModified(std::string& out) {
  out.clear();
  return browser_ && Assign(Page().LastModified(), out);
}

bool PageAnswer::GetMimeType(std::string& out) { return browser_ && Assign(Page().MimeType(), out); }

bool PageAnswer::IsXMLDocument() { return browser_ && Page().XmlText().has_value(); }

bool PageAnswer::HasXmlStylesheet() { return browser_ && !Page().XmlStyleSheetInstructions().empty(); }

bool PageAnswer::GetXML(std::string& out) { return browser_ && Assign(Page().XmlText(), out); }

bool PageAnswer::GetResponseXML(std::string& out) {
  return browser_ && Assign(browser_->ResponseBody(readTimeoutMs_), out);
}

bool PageAnswer::IsXmlShownAsText() {
  if (!browser_) {
    return false;
  }
  const std::string& type = browser_->ResponseMimeType();
  const bool xmlType = type == "text/xml" || type == "application/xml" ||
                       (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0 &&
                        type != "application/xhtml+xml");
  return xmlType && Page().ParsedAsXml() == std::optional<bool>(false);
}

bool PageAnswer::GetRenderedHTML(std::string& out) {
  if (!browser_) {
    if (!Get<Option::Vorn>(options_)) out.clear();
    return false;
  }
  Kuvo::Platform::Document document = Page();
  if (Get<Option::Vorn>(options_)) {
    VornBodySerializer serializer(true, true);
    return serializer.SerializeDocument(document, out);
  }
  const std::optional<std::string> html = document.OuterHtml();
  out = html.value_or(std::string());
  return html.has_value();
}

bool PageAnswer::GetSnapshot(CViewHolder& image, std::string* refused) {
  if (!browser_) {
    return false;
  }
  Kuvo::Browser::CaptureArea capture;
  if (!Kuvo::Browser::CaptureArea::Of(options_, &capture, refused)) {
    return false;
  }
  Kuvo::Platform::Document document = Page();
  std::optional<Kuvo::Platform::ElementBoxes> metrics = document.MeasureDocument();
  if (!metrics) {
    return false;
  }
  // With the root element scrolling the page (a standards-mode page in
  // this engine) the body's scroll width is only its content box, which
  // would cut the page's margins and lay it out narrower: the width is the
  // wider of the two, which is the body's wherever the body scrolls.
  long width = std::max(metrics->bodyScrollWidth, metrics->rootScrollWidth);
  long height = std::max(metrics->bodyScrollHeight, metrics->rootScrollHeight);
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) {
    return false;
  }
  if (capture.WholePage()) {
    window_.SetSize(static_cast<int>(width), static_cast<int>(height));
    return document.Paint(static_cast<int>(width), static_cast<int>(height), &image.image->bitmap);
  }
  const Kuvo::Browser::ViewportSize viewport{window_.Width(), window_.Height()};
  const bool onlyViewport = capture.OnlyViewport();
  if (!onlyViewport) {
    // The page laid out whole, as for a whole snapshot; an element's box is
    // read in that layout.
    window_.SetSize(static_cast<int>(width), static_cast<int>(height));
  }
  const int layoutWidth = onlyViewport ? viewport.width : static_cast<int>(width);
  const int layoutHeight = onlyViewport ? viewport.height : static_cast<int>(height);
  std::optional<Kuvo::Browser::CaptureArea::Box> element;
  if (!capture.Selector().empty()) {
    if (const auto box = document.ElementBox(capture.Selector())) {
      const long left = static_cast<long>(std::floor((*box)[0]));
      const long top = static_cast<long>(std::floor((*box)[1]));
      element = Kuvo::Browser::CaptureArea::Box{left, top, static_cast<long>(std::ceil((*box)[0] + (*box)[2])) - left,
                                                static_cast<long>(std::ceil((*box)[1] + (*box)[3])) - top};
    }
  }
  const auto area = capture.Area(width, height, viewport, element, refused);
  if (!area) {
    return false;
  }
  return document.PaintArea(layoutWidth, layoutHeight, area->x, area->y, area->width, area->height, capture.Scale(),
                            &image.image->bitmap);
}

bool PageAnswer::ProcessOptCoordinate() {
  if (!browser_) {
    return false;
  }
  Kuvo::Platform::Document document = Page();
  const std::optional<Kuvo::Platform::ElementBoxes> boxes = document.MeasureElements();
  if (!boxes) {
    return false;
  }
  return document.SetAttributes(CoordinateRegions::Compute(*boxes));
}
