// Kuvo::Server::RenderParams: the parameters of one render request, read
// from a URL query string (GET) or a JSON object (POST) with the same keys.
//
// Keys: url or content (one of them), engine (webkit, mshtml), post, cookie, disable,
// script, user_agent, auth ("user:password") (texts), headers (a JSON object
// of names and string values; in a query, its JSON text), delay (ms, 0 to 86400000), vorn, coordinate (booleans:
// 1/0, true/false, yes/no, on/off), timeout (seconds, at least 1; more than
// the server's maximum is cut down to it), viewport (WIDTHxHEIGHT, each 1
// to 16384; which ones are served is the server's choice), wait (seconds,
// a decimal number: the delay in another unit; not with delay), quality
// (0 to 100, of /render.jpeg; default 75), wait_for_selector (CSS),
// wait_for (JavaScript), network_idle (ms, 1 to 86400000), full_page
// (boolean), clip ("x,y,width,height"), selector (CSS; not with clip),
// scale (1 to 3), block (URL patterns), block_types (image, media, font,
// stylesheet, script), allowed_domains (host names), proxy (one of the
// server's --request-proxy, named scheme://host:port), script_result
// (boolean: /render.json gives the script's value), and for
// /render.json html, png and regions (booleans; regions implies
// coordinate), and for /render.pdf pdf_paper, pdf_landscape, pdf_margins,
// pdf_background, pdf_scale, pdf_ranges and pdf_media (as the hosts take
// them) or the other PDF services' names for them: paperWidth and
// paperHeight, marginTop, marginRight, marginBottom and marginLeft (each a
// number of inches, or with a unit: in, mm, cm, px, pt), landscape,
// printBackground and nativePageRanges; a key and its other name together
// are refused. Unknown keys are refused, so that a misspelt option is not
// silently ignored.
//
// The url must be http:// or https:// (any case of the scheme). With
// file access allowed, file:// and about: URLs and absolute local paths
// (taken as file://) are accepted too.
//
// content is the text of an HTML document to render in place of a url's;
// it comes in a JSON body only (in a query it is refused: it would end up in
// URLs and logs), not with url, and not with post (nothing is fetched).
// base_url, only with content, is the absolute http:// or https:// URL that
// the document's relative links resolve against.
#ifndef KUVO_SERVER_RENDERPARAMS_H
#define KUVO_SERVER_RENDERPARAMS_H

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "HostConnection.h"
#include "RequestOptions.h"

namespace Kuvo {
namespace Server {

// A parameter that is missing or malformed; `Name` says which.
class BadParameter : public std::runtime_error {
 public:
  BadParameter(const std::string& name, const std::string& why)
      : std::runtime_error("parameter " + name + ": " + why), name_(name) {}
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

struct RenderParams {
  struct Limits {
    int defaultTimeoutSeconds = 60;
    int maxTimeoutSeconds = 300;
    bool allowFile = false;
  };

  std::string url;                     // empty with content
  std::optional<std::string> content;  // the document's text, UTF-8
  std::optional<std::string> baseUrl;  // only with content
  Client::Engine engine = Client::Engine::WebKit;
  Client::RequestOptions request;
  int timeoutSeconds = 60;
  std::string proxy;     // a request proxy's name (UpstreamProxy::Name), or empty
  std::string viewport;  // "WIDTHxHEIGHT"; empty: the server's first
  bool withHtml = false;
  bool withPng = false;
  bool withRegions = false;
  int quality = -1;  // JPEG quality; -1: the encoder's default
  // The paper's and margins' sides given one at a time (paperWidth,
  // marginTop, ...), in millimetres; made into the PDF options at the end.
  std::map<std::string, double> pdfSides;

  // The first PDF key the parameters hold, or "" for none.
  std::string FirstPdfKey() const;

  // From a query string ("a=1&b=x%20y", '+' is a space). Throws BadParameter.
  static RenderParams FromQuery(const std::string& query, const Limits& limits);
  // From a JSON object whose values are strings, numbers or booleans.
  // Throws BadParameter ("body" when it is not a JSON object).
  static RenderParams FromJson(const std::string& body, const Limits& limits);

  // "WIDTHxHEIGHT" in its plain form ("0800X600" gives "800x600"); throws
  // BadParameter(`name`).
  static std::string ParseViewport(const std::string& text, const std::string& name);

  // Decodes %XX escapes and '+'; throws BadParameter(`name`) for a bad escape.
  static std::string PercentDecode(const std::string& text, const std::string& name);
};

}  // namespace Server
}  // namespace Kuvo

#endif
