/*
 * Turns one render request, given as a URL query string or as a JSON body, into a checked
 * RenderParams. FromQuery splits and percent-decodes the pairs, and FromJson turns each JSON value
 * into text. Both pass every key, in the order it arrives, through Apply, which parses and
 * range-checks it into the params and notes whether a timeout was given. Finish then checks how
 * the keys combine: url against content, the default timeout, disable words, block rules, the PDF
 * options and the capture area. Each failure is a BadParameter that names the key at fault.
 */
#include "RenderParams.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include "BlockRules.h"
#include "CaptureArea.h"
#include "ClientError.h"
#include "Option.h"
#include "PdfSettings.h"
#include "PercentEscapes.h"
#include "UpstreamProxy.h"

namespace Kuvo {
namespace Server {

namespace {

// A request's proxy as the server names its request proxies; credentials
// stay with the server, so a caller may not send any.
std::string ProxyName(const std::string& value) {
  // Parse errors are thrown again as BadParameter("proxy") so that the caller sees the key's name
  // rather than the parser's exception.
  Client::UpstreamProxy proxy;
  try {
    proxy = Client::UpstreamProxy::Parse(value);
  } catch (const std::invalid_argument& error) {
    throw BadParameter("proxy", error.what());
  }
  // The name returned below is the form that pools are matched by, so a caller names a proxy the
  // server already holds and cannot bring credentials of its own.
  if (!proxy.authorization.empty()) {
    throw BadParameter("proxy", "name the proxy without credentials: the server holds them");
  }
  return proxy.Name();
}


// 86400000 ms is one day. It bounds delay, wait and network_idle.
constexpr long long kMaxDelayMs = 86400000;
// 2147483 seconds is 2147483000 ms, which is just under the largest 32-bit int (2147483647).
constexpr long long kMaxTimeoutSeconds = 2147483;
constexpr long long kMaxViewportSide = 16384;

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, and bytes above 127 may be negative in a plain char.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Only `text` is lowered, so `prefix` must already be in lower case.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// Any case is accepted ("TRUE", "Off"). Anything else, including an empty value, throws under the
// key's name.
bool ParseBool(const std::string& name, const std::string& value) {
  const std::string v = Lower(value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  throw BadParameter(name, "not a boolean: " + value);
}

// Digits only, so a sign, a space or a decimal point is refused. At most 18 digits keeps
// std::stoll from overflowing, since 999999999999999999 is below 2^63. Leading zeros are allowed:
// "007" gives 7.
long long ParseInt(const std::string& name, const std::string& value, long long low, long long high) {
  if (value.empty() || value.size() > 18 ||
      !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    throw BadParameter(name, "not a whole number: " + value);
  }
  const long long number = std::stoll(value);
  if (number < low || number > high) {
    throw BadParameter(name, "out of range " + std::to_string(low) + " to " + std::to_string(high));
  }
  return number;
}

// Seconds as a decimal number ("2", "0.5", ".25") in whole milliseconds, at
// most `maxMs`.
long long ParseSeconds(const std::string& name, const std::string& value, long long maxMs) {
  // With no '.', substr(0, npos) keeps the whole text and the fraction stays empty.
  const std::size_t point = value.find('.');
  const std::string whole = value.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : value.substr(point + 1);
  const auto digits = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  // "." alone fails because both parts are empty, while "2." and ".5" pass. At most 9 whole digits
  // keeps the product with 1000 inside a long long.
  if ((whole.empty() && fraction.empty()) || whole.size() > 9 || !digits(whole) || !digits(fraction)) {
    throw BadParameter(name, "not a number of seconds: " + value);
  }
  // The fraction is padded or cut to three digits. ".25" becomes "250", which is 250 ms. "1.23456"
  // gives 1234 ms because the extra digits are truncated, not rounded. "2." gives 2000 ms.
  const std::string millis = (fraction + "000").substr(0, 3);
  const long long ms = (whole.empty() ? 0 : std::stoll(whole)) * 1000 + std::stoll(millis);
  // The message shows the limit in whole seconds: 86400000 ms shows as 86400.
  if (ms > maxMs) throw BadParameter(name, "out of range 0 to " + std::to_string(maxMs / 1000));
  return ms;
}

// The URL as it is sent to the host, or BadParameter.
std::string CheckUrl(const std::string& url, bool allowFile) {
  // The explicit length of 3 is needed: built from the plain literal, the string would stop at the
  // NUL and be empty.
  if (url.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
    throw BadParameter("url", "holds control characters");
  }
  if (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) {
    if (url.size() == (StartsWithNoCase(url, "http://") ? 7u : 8u)) throw BadParameter("url", "no host");
    return url;
  }
  // url[0] is safe because Finish calls this only after it has refused an empty url.
  const bool local = StartsWithNoCase(url, "file:") || StartsWithNoCase(url, "about:") || url[0] == '/';
  if (local && !allowFile) {
    throw BadParameter("url", "local files and about: pages are not served");
  }
  if (local) {
    return url[0] == '/' ? "file://" + url : url;
  }
  // Any other scheme, and a bare host name such as "example.com", ends here.
  throw BadParameter("url", "only http:// and https:// URLs are rendered");
}

// An absolute http(s) URL with a host, or BadParameter(`name`).
std::string CheckAbsoluteHttpUrl(const std::string& url, const std::string& name) {
  // QUrl is used only to check the text. The caller's text is returned unchanged, not QUrl's
  // normalised form.
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<int>(url.size())), QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  if (url.find_first_of(std::string("\0\r\n", 3)) != std::string::npos || !parsed.isValid() ||
      (scheme != "http" && scheme != "https") || parsed.host().isEmpty()) {
    throw BadParameter(name, "must be an absolute http:// or https:// URL");
  }
  return url;
}

std::string HeaderSafe(const std::string& name, const std::string& value) {
  if (!Browser::Option::HeaderSafe(value)) throw BadParameter(name, "a CR, LF or NUL in it");
  return value;
}

std::string NonEmpty(const std::string& name, const std::string& value) {
  if (value.empty()) throw BadParameter(name, "empty");
  return value;
}

// A JSON object of header names and string values as the option's lines.
std::string HeaderLines(const std::string& name, const std::string& json) {
  // Each member becomes one "Name: value\n" line, for example {"X-A":"1"} gives "X-A: 1\n". Each
  // line must pass Headers::ParseOne, whose reason is reported with the header's name under this
  // key.
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json.data(), static_cast<int>(json.size())), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    throw BadParameter(name, "must be a JSON object of header names and values");
  }
  std::string lines;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().isString()) throw BadParameter(name, "the value of " + it.key().toStdString() + " is not a string");
    const std::string header = it.key().toStdString() + ": " + it.value().toString().toStdString();
    std::string why;
    if (!Browser::Option::Headers::ParseOne(header, &why)) throw BadParameter(name, it.key().toStdString() + ": " + why);
    lines += header + "\n";
  }
  return lines;
}

// The paper's and margins' sides the other PDF services name one by one.
const char* const kPaperSides[] = {"paperWidth", "paperHeight"};
const char* const kMarginSides[] = {"marginTop", "marginRight", "marginBottom", "marginLeft"};
// Keys whose JSON numbers may have a fraction.
const char* const kDecimalKeys[] = {"pdf_scale", "paperWidth", "paperHeight", "marginTop", "marginRight",
                                    "marginBottom", "marginLeft"};

// Matches by string equality against a fixed array of any size. The template deduces N, so
// kPaperSides and kMarginSides share it.
template <std::size_t N>
bool OneOf(const std::string& key, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&key](const char* name) { return key == name; });
}

// A length in millimetres: a number of inches, or a number with one of the
// units in, mm, cm, px (96 an inch), pt (72 an inch).
double ParseSide(const std::string& name, const std::string& value) {
  // Factors convert to millimetres. The empty unit means inches and must stay last, because an
  // empty suffix matches every text and would hide the real units. For example "8.5" gives 8.5 ×
  // 25.4 = 215.9 mm, and "96px" gives 25.4 mm.
  static const std::pair<const char*, double> kUnits[] = {{"in", 25.4}, {"mm", 1},          {"cm", 10},
                                                          {"px", 25.4 / 96}, {"pt", 25.4 / 72}, {"", 25.4}};
  const std::string text = Lower(value);
  for (const auto& unit : kUnits) {
    const std::size_t length = std::strlen(unit.first);
    // The suffix needs a number before it, so "mm" alone, or an empty value, matches no unit.
    if (text.size() <= length || text.compare(text.size() - length, length, unit.first) != 0) continue;
    bool ok = false;
    const double number = QString::fromStdString(text.substr(0, text.size() - length)).toDouble(&ok);
    // break, not continue: once a unit's suffix matched, a bad number is an error and shorter
    // units are not tried. Negative, infinite and NaN lengths are refused too.
    if (!ok || !std::isfinite(number) || number < 0) break;
    return number * unit.second;
  }
  throw BadParameter(name, "not a length (a number of inches, or with a unit: in, mm, cm, px, pt): " + value);
}

// The text of a number of millimetres as the PDF options read it.
std::string Millimetres(double mm) { return QString::number(mm, 'f', 4).toStdString() + "mm"; }

// Sets a PDF option from its key or its other name; both are refused.
void SetOnce(std::optional<std::string>& option, const std::string& key, const std::string& value) {
  // A query cannot repeat a key (FromQuery refuses that first), so a value already set here means
  // the key and its other name, such as landscape and pdf_landscape, were both given.
  if (option) throw BadParameter(key, "given twice, under two names");
  option = value;
}

void SetOnce(std::optional<bool>& option, const std::string& key, bool value) {
  if (option) throw BadParameter(key, "given twice, under two names");
  option = value;
}

// Applies one key.
void Apply(RenderParams& params, const std::string& key, const std::string& value, const RenderParams::Limits& limits,
           bool& timeoutGiven) {
  // The value arrives as text in both the query and the JSON form. Unknown keys fall through to
  // the last branch and are refused.
  if (key == "url") {
    params.url = value;
  } else if (key == "content") {
    params.content = value;
  } else if (key == "base_url") {
    params.baseUrl = value;
  } else if (key == "engine") {
    const std::optional<Client::Engine> engine = Client::EngineNamed(value);
    if (!engine) throw BadParameter(key, "webkit or mshtml, not " + value);
    params.engine = *engine;
  } else if (key == "post") {
    params.request.post = value;
  } else if (key == "cookie") {
    params.request.cookie = HeaderSafe(key, value);
  } else if (key == "headers") {
    params.request.headers = HeaderLines(key, value);
  } else if (key == "user_agent") {
    params.request.userAgent = HeaderSafe(key, value);
  } else if (key == "auth") {
    params.request.auth = HeaderSafe(key, value);
  } else if (key == "disable") {
    params.request.disable = value;
  } else if (key == "script") {
    params.request.script = value;
  } else if (key == "delay" || key == "wait") {
    // delay (in ms) and wait (in seconds) both fill request.delay, so whichever comes second
    // throws.
    if (params.request.delay) throw BadParameter(key, "delay and wait are one option: give one");
    params.request.delay = static_cast<int>(key == "delay" ? ParseInt(key, value, 0, kMaxDelayMs)
                                                           : ParseSeconds(key, value, kMaxDelayMs));
  } else if (key == "wait_for_selector") {
    params.request.waitForSelector = NonEmpty(key, value);
  } else if (key == "wait_for") {
    params.request.waitFor = NonEmpty(key, value);
  } else if (key == "network_idle") {
    params.request.networkIdle = static_cast<int>(ParseInt(key, value, 1, kMaxDelayMs));
  } else if (key == "full_page") {
    params.request.fullPage = ParseBool(key, value);
  } else if (key == "clip") {
    params.request.clip = NonEmpty(key, value);
  } else if (key == "selector") {
    params.request.selector = NonEmpty(key, value);
  } else if (key == "scale") {
    params.request.scale = static_cast<int>(ParseInt(key, value, 1, Browser::CaptureArea::kMaxScale));
  } else if (key == "script_result") {
    params.request.scriptResult = ParseBool(key, value);
  } else if (key == "block") {
    params.request.block = value;
  } else if (key == "block_types") {
    params.request.blockTypes = value;
  } else if (key == "proxy") {
    params.proxy = ProxyName(value);
  } else if (key == "allowed_domains") {
    params.request.allowedDomains = value;
  } else if (key == "quality") {
    params.quality = static_cast<int>(ParseInt(key, value, 0, 100));
  } else if (key == "vorn") {
    params.request.vorn = ParseBool(key, value);
  } else if (key == "coordinate") {
    params.request.coordinate = ParseBool(key, value);
  } else if (key == "timeout") {
    const long long seconds = ParseInt(key, value, 1, kMaxTimeoutSeconds);
    // Too large a timeout is cut to the server's maximum rather than refused, for example 600 with
    // a maximum of 300 gives 300. timeoutGiven stops Finish from putting the default over it.
    params.timeoutSeconds = static_cast<int>(std::min<long long>(seconds, limits.maxTimeoutSeconds));
    timeoutGiven = true;
  } else if (key == "viewport") {
    // The stored viewport is in its plain form, so "0800X600" gives "800x600".
    params.viewport = RenderParams::ParseViewport(value, key);
  } else if (key == "html") {
    params.withHtml = ParseBool(key, value);
  } else if (key == "png") {
    params.withPng = ParseBool(key, value);
  } else if (key == "regions") {
    params.withRegions = ParseBool(key, value);
  } else if (key == "pdf_paper") {
    SetOnce(params.request.pdfPaper, key, value);
  } else if (key == "pdf_landscape" || key == "landscape") {
    SetOnce(params.request.pdfLandscape, key, ParseBool(key, value));
  } else if (key == "pdf_margins") {
    SetOnce(params.request.pdfMargins, key, value);
  } else if (key == "pdf_background" || key == "printBackground") {
    SetOnce(params.request.pdfBackground, key, ParseBool(key, value));
  } else if (key == "pdf_scale") {
    // pdf_scale and pdf_media are stored as text. CheckPdf validates them.
    params.request.pdfScale = value;
  } else if (key == "pdf_ranges" || key == "nativePageRanges") {
    SetOnce(params.request.pdfRanges, key, value);
  } else if (key == "pdf_media") {
    params.request.pdfMedia = value;
  } else if (OneOf(key, kPaperSides) || OneOf(key, kMarginSides)) {
    // Each side is stored in millimetres now. ComposePdfSides turns them into pdf_paper and
    // pdf_margins in Finish.
    params.pdfSides[key] = ParseSide(key, value);
  } else {
    throw BadParameter(key, "unknown");
  }
}

// The sides given one at a time as the PDF options' paper and margins.
void ComposePdfSides(RenderParams& params) {
  const auto& sides = params.pdfSides;
  const bool width = sides.count("paperWidth") > 0, height = sides.count("paperHeight") > 0;
  // The error names the side that is missing.
  if (width != height) throw BadParameter(width ? "paperHeight" : "paperWidth", "missing: give both sides of the paper");
  if (width) {
    if (params.request.pdfPaper) throw BadParameter("paperWidth", "not with pdf_paper: give one");
    // The width is written with no unit and the height with "mm": 8.5in by 11in gives
    // "215.9000x279.4000mm".
    params.request.pdfPaper = QString::number(sides.at("paperWidth"), 'f', 4).toStdString() + "x" +
                              Millimetres(sides.at("paperHeight"));
  }
  // If any margin is given, all four are written in the order top, right, bottom, left, and the
  // missing ones become 10 mm. marginTop=1in alone gives
  // "25.4000mm,10.0000mm,10.0000mm,10.0000mm".
  const bool margins = std::any_of(std::begin(kMarginSides), std::end(kMarginSides),
                                   [&sides](const char* side) { return sides.count(side) > 0; });
  if (!margins) return;
  if (params.request.pdfMargins) throw BadParameter("marginTop", "not with pdf_margins: give one");
  std::string text;
  for (const char* side : kMarginSides) {
    const auto found = sides.find(side);
    text += (text.empty() ? "" : ",") + Millimetres(found == sides.end() ? 10 : found->second);
  }
  params.request.pdfMargins = text;
}

// The sides are composed first so that PdfSettings::Make sees the final paper and margins. The
// settings are built only for the check and then dropped.
void CheckPdf(RenderParams& params) {
  ComposePdfSides(params);
  const Client::RequestOptions& request = params.request;
  Browser::PdfSettings settings;
  std::string why;
  if (!Browser::PdfSettings::Make(request.pdfPaper.value_or(""), request.pdfLandscape.value_or(false),
                                  request.pdfMargins.value_or(""), request.pdfBackground.value_or(false),
                                  request.pdfScale.value_or(""), request.pdfRanges.value_or(""),
                                  request.pdfMedia.value_or(""), &settings, &why)) {
    // Make's reason is read as "key: text". The part before the colon becomes the parameter's
    // name, and the part after ": " becomes the message.
    throw BadParameter(why.substr(0, why.find(':')), why.substr(why.find(':') + 2));
  }
}

// url and content are settled first. CheckUrl runs only without content, so a document sent as
// content has no url to check.
RenderParams Finish(RenderParams params, const RenderParams::Limits& limits, bool timeoutGiven, bool urlGiven) {
  if (params.content) {
    if (urlGiven) throw BadParameter("content", "url and content together: give one of them");
    if (params.request.post) throw BadParameter("post", "not with content: the document is sent, not fetched");
    if (params.baseUrl) params.baseUrl = CheckAbsoluteHttpUrl(*params.baseUrl, "base_url");
  } else {
    if (params.baseUrl) throw BadParameter("base_url", "only with content");
    if (params.url.empty()) throw BadParameter("url", "missing: give url, or content (the document) in a JSON body");
    params.url = CheckUrl(params.url, limits.allowFile);
  }
  // The server's default is bounded by its maximum too.
  if (!timeoutGiven) {
    params.timeoutSeconds = std::min(limits.defaultTimeoutSeconds, limits.maxTimeoutSeconds);
  }
  // Regions need element coordinates, so asking for them turns coordinate on even if the caller
  // set it off.
  if (params.withRegions) params.request.coordinate = true;
  // The set of disable words depends on the engine: withSound is true only for mshtml.
  const bool withSound = params.engine == Client::Engine::MsHtml;
  if (const auto unknown = Client::RequestOptions::UnknownDisableWord(params.request.disable.value_or(""), withSound)) {
    throw BadParameter("disable", "unknown word \"" + *unknown + "\" (use " +
                                      Client::RequestOptions::DisableWords(withSound) + ")");
  }
  // The rules are built only to check block, block_types and allowed_domains together. Errors are
  // split into key and message as in CheckPdf.
  Browser::BlockRules rules;
  std::string why;
  if (!Browser::BlockRules::Make(params.request.block.value_or(""), params.request.blockTypes.value_or(""),
                                 params.request.allowedDomains.value_or(""), &rules, &why)) {
    throw BadParameter(why.substr(0, why.find(':')), why.substr(why.find(':') + 2));
  }
  CheckPdf(params);
  // CheckCapture reports through ClientError. Its message is turned into a BadParameter for the
  // key it names.
  try {
    params.request.CheckCapture();
  } catch (const Client::ClientError& error) {
    // The key at fault leads the message ("clip: ...").
    const std::string why = error.what();
    throw BadParameter(why.substr(0, why.find(':')), why.substr(why.find(':') + 2));
  }
  return params;
}

}  // namespace

// The list order decides which key is "first". These are the hosts' option keys, not the names the
// caller used. Sides such as paperWidth count through the pdf_paper and pdf_margins that Finish
// composes from them.
std::string RenderParams::FirstPdfKey() const {
  namespace Option = Browser::Option;
  const std::pair<const char*, bool> given[] = {
      {Option::PdfPaper::Key(), request.pdfPaper.has_value()},
      {Option::PdfLandscape::Key(), request.pdfLandscape.has_value()},
      {Option::PdfMargins::Key(), request.pdfMargins.has_value()},
      {Option::PdfBackground::Key(), request.pdfBackground.has_value()},
      {Option::PdfScale::Key(), request.pdfScale.has_value()},
      {Option::PdfRanges::Key(), request.pdfRanges.has_value()},
      {Option::PdfMedia::Key(), request.pdfMedia.has_value()}};
  for (const auto& key : given) {
    if (key.second) return key.first;
  }
  return std::string();
}

// Decode gives no value for a malformed escape. For example "a+b%2Bc" gives "a b+c".
std::string RenderParams::PercentDecode(const std::string& text, const std::string& name) {
  // '+' first, so that an escaped "%2B" stays a plus sign.
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  const std::optional<std::string> decoded = Client::PercentEscapes::Decode(spaced);
  if (!decoded) {
    throw BadParameter(name, "bad %-escape");
  }
  return *decoded;
}

std::string RenderParams::ParseViewport(const std::string& text, const std::string& name) {
  // Lower changes no lengths, so the position found in the lowered text holds in `text`. Both
  // sides must then be plain digits in range, so "800x600x2" fails on "600x2".
  const std::size_t x = Lower(text).find('x');
  if (x == std::string::npos) throw BadParameter(name, "must be WIDTHxHEIGHT, not " + text);
  const long long width = ParseInt(name, text.substr(0, x), 1, kMaxViewportSide);
  const long long height = ParseInt(name, text.substr(x + 1), 1, kMaxViewportSide);
  return std::to_string(width) + "x" + std::to_string(height);
}

// The loop runs up to and including query.size(), so the last pair is read even when no '&'
// follows it. Empty pieces, as in "a=1&&b=2", are skipped.
RenderParams RenderParams::FromQuery(const std::string& query, const Limits& limits) {
  RenderParams params;
  bool timeoutGiven = false;
  std::map<std::string, bool> seen;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // A pair without '=' keeps an empty value. For a boolean key that fails in ParseBool, while
    // for a text key such as cookie it stores "".
    const std::string key = PercentDecode(pair.substr(0, equals), "query");
    const std::string value = equals == std::string::npos ? std::string() : PercentDecode(pair.substr(equals + 1), key);
    // Duplicates are found after decoding, so "url" and "u%72l" count as the same key.
    if (seen[key]) throw BadParameter(key, "given twice");
    seen[key] = true;
    if (key == "content") throw BadParameter(key, "send the document in a JSON body (POST), not in the query");
    Apply(params, key, value, limits, timeoutGiven);
  }
  // seen["url"] tells Finish that a url was given even when its value was empty, so url plus
  // content is refused.
  return Finish(std::move(params), limits, timeoutGiven, seen["url"]);
}

// The keys are the ones a query takes, but the JSON types decide how each value is written as text
// before Apply reads it.
RenderParams RenderParams::FromJson(const std::string& body, const Limits& limits) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray(body.data(), static_cast<int>(body.size())), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    throw BadParameter("body", "not a JSON object");
  }
  RenderParams params;
  bool timeoutGiven = false;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string key = it.key().toStdString();
    const QJsonValue value = it.value();
    std::string text;
    // content and base_url must be JSON strings, so a number or boolean given for either is
    // refused rather than converted.
    if ((key == "content" || key == "base_url") && !value.isString()) {
      throw BadParameter(key, "must be a string");
    } else if (value.isString()) {
      text = value.toString().toStdString();
    } else if (value.isObject() && key == "headers") {
      // A headers object is written back to compact JSON text, which HeaderLines then parses, so a
      // string holding the same JSON is read the same way.
      text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString();
    } else if (value.isBool()) {
      // Booleans become "true" or "false", which ParseBool accepts. A text key given a boolean
      // stores that word.
      text = value.toBool() ? "true" : "false";
    } else if (value.isDouble() && key == "wait") {
      // Seconds with a fraction; in milliseconds, as ParseSeconds reads them.
      const double seconds = value.toDouble();
      // The 1e9 bound keeps the product with 1000 within range for llround. ParseSeconds then
      // applies the one-day limit.
      if (seconds < 0 || seconds > 1e9) throw BadParameter(key, "not a number of seconds");
      const long long ms = std::llround(seconds * 1000);
      // Adding 1000 and dropping the first digit pads the remainder to three digits: 0.25 gives
      // 250 ms, so "0.250", and 2.005 gives "2.005".
      text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
    } else if (value.isDouble() && OneOf(key, kDecimalKeys)) {
      // Up to 12 significant digits, so 8.5 gives "8.5". ParseSide or PdfSettings reads the
      // result.
      text = QString::number(value.toDouble(), 'g', 12).toStdString();
    } else if (value.isDouble()) {
      const double number = value.toDouble();
      // Other numbers must be whole, not negative, and at most 1e15: 1.5 and -1 are refused, and
      // 30 gives "30".
      if (number < 0 || number != static_cast<double>(static_cast<long long>(number)) || number > 1e15) {
        throw BadParameter(key, "not a whole number");
      }
      text = std::to_string(static_cast<long long>(number));
    } else {
      // null, arrays and objects other than headers end here.
      throw BadParameter(key, "must be a string, number or boolean");
    }
    Apply(params, key, text, limits, timeoutGiven);
  }
  // contains("url") is true even for an empty url string, so url plus content is refused in that
  // case too.
  return Finish(std::move(params), limits, timeoutGiven, object.contains("url"));
}

}  // namespace Server
}  // namespace Kuvo
