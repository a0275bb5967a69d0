// Kuvo::Client::RequestOptions: the options of one page request. Only the
// fields that are set travel to the host; the host uses its defaults for
// the rest (snapshot on, coordinate off, keep 2000 ms, vorn off, delay
// 100 ms, all texts empty).
//
// `auth` and `headers` go with the main document's request only; the user
// agent is that of every request of the page and of its scripts.
#ifndef KUVO_CLIENT_REQUESTOPTIONS_H
#define KUVO_CLIENT_REQUESTOPTIONS_H

#include <optional>
#include <string>

#include "Request.h"

namespace Kuvo {
namespace Client {

struct RequestOptions {
  std::optional<bool> snapshot;    // return a snapshot image
  std::optional<bool> coordinate;  // mark every visible element with its region
  std::optional<bool> vorn;        // return the body serializer's text
  std::optional<int> keep;         // ms between the idle host's checks; it ends after this long without answering
  std::optional<int> delay;        // ms to wait after the page is complete
  std::optional<std::string> post;     // POST body; the page is loaded with POST
  std::optional<std::string> script;   // script run in the finished page
  std::optional<std::string> cookie;   // "name=value" pairs separated by ";"
  std::optional<std::string> disable;  // content kinds to switch off, e.g. "images,java"
  std::optional<std::string> auth;     // "user:password"
  std::optional<std::string> headers;    // "Name: value" lines separated by "\n"
  std::optional<std::string> userAgent;  // the page's user agent
  // Waits after the load, before `delay`; all must be met within
  // `waitTimeout` ms of the navigation (default: the host's five-minute
  // bound), or the answer is a Timeout naming the first that was not.
  std::optional<std::string> waitForSelector;  // CSS: an element matches and has a box
  std::optional<std::string> waitFor;          // JavaScript expression that becomes truthy
  std::optional<int> networkIdle;              // ms without a request in flight
  std::optional<int> waitTimeout;              // ms from the navigation
  // What the snapshot shows (by default the whole page at the host's
  // viewport): the viewport's area only, a rectangle of the page, or an
  // element's box; `scale` (1 to 3) multiplies its sides.
  std::optional<std::string> viewport;  // "WIDTHxHEIGHT": the page's viewport
  std::optional<bool> fullPage;         // false: only the viewport's area
  std::optional<std::string> clip;      // "x,y,width,height" in page coordinates
  std::optional<std::string> selector;  // CSS: the first matching element's box
  std::optional<int> scale;             // device scale factor
  // Requests of the page not to load: URL patterns ('*' any run, '?' one
  // character) and resource types (image, media, font, stylesheet,
  // script), each separated by commas. A blocked main document is an
  // error that says so.
  std::optional<std::string> block;
  std::optional<std::string> blockTypes;
  // What a page's answer also carries (PageResult::details): the main
  // document's HTTP status, the value of the script's last expression.
  std::optional<bool> reportStatus;
  std::optional<bool> scriptResult;
  // Host names, separated by commas, outside which the page loads nothing
  // (each name allows the names below it); a main document outside them is
  // an error that says so.
  std::optional<std::string> allowedDomains;
  // A PDF of the page in place of its snapshot, and how it is printed
  // (PdfSettings: paper, landscape, margins, background, scale, page ranges,
  // CSS media).
  std::optional<bool> pdf;
  std::optional<std::string> pdfPaper;
  std::optional<bool> pdfLandscape;
  std::optional<std::string> pdfMargins;
  std::optional<bool> pdfBackground;
  std::optional<std::string> pdfScale;
  std::optional<std::string> pdfRanges;
  std::optional<std::string> pdfMedia;

  // Throws ClientError naming the option ("headers: ...") for a value no
  // host may be given: a header line that does not parse, a CR, LF or NUL
  // in `auth`, `userAgent` or `cookie`, a negative `networkIdle` or `waitTimeout`, a
  // capture option that does not parse or `clip` with `selector`, a block
  // pattern with a space or an unknown block type, an allowed domain that is
  // no host name, or a PDF option that does not parse.
  void Check() const;

  // The first word of `disable` that a host with (mshtml) or without sound
  // does not know, or nullopt; and the words it knows, for the message.
  static std::optional<std::string> UnknownDisableWord(const std::string& disable, bool withSound);
  static std::string DisableWords(bool withSound);
  // The part of Check for the PDF options: throws ClientError ("pdf_paper:
  // ...") for a value that does not parse or margins that leave no room.
  void CheckPdf() const;
  // The part of Check for the capture options: throws ClientError
  // ("clip: ...") for a clip that does not parse, clip with selector, or a
  // scale out of range.
  void CheckCapture() const;

  // Bounds the waits, when any is set and `waitTimeout` is not, to a
  // caller's time-out of `timeoutMs` for the whole request, less a margin
  // for the answer (a fifth, at most 5 s), so that unmet waits come back as
  // a Timeout that names them rather than as the caller's own time-out.
  void BoundWaits(int timeoutMs);

  // The option table with exactly the fields that are set, each holding a
  // bool, an int or a std::string as the request record expects.
  Browser::Request::OptionTable ToTable() const;
};

}  // namespace Client
}  // namespace Kuvo

#endif
