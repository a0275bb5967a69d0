/*
 * Turns the server's HTTP requests into renders on the host pools and renders' results into HTTP
 * answers. Handle splits the target into path and query, answers /health before any token check,
 * then checks the bearer token, answers /metrics, and maps the /render.* paths to a Format. It
 * reads parameters from a GET query or a POST JSON body and passes them to Queue. Queue picks the
 * pool with Find, refuses blocked URLs, and waits for a slot in that pool's line. Render then
 * submits to a host, waits, and maps the result's kind to a status; PageAnswer builds the body of
 * a served page.
 */
#include "RenderHandler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>

#include <QUrl>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "BlockRules.h"
#include "ClientError.h"
#include "ContentDocument.h"
#include "DocumentFormat.h"
#include "ImageEncoder.h"
#include "RegionReader.h"

namespace Kuvo {
namespace Server {

namespace http = boost::beast::http;

namespace {

// Ten minutes, given to each request as its keep time so that a pool's hosts stay up between
// requests.
constexpr int kHostKeepMs = 600000;

// Converts UTF-8 bytes to a QString, taking the length explicitly so that embedded NULs are kept.
QString Q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Compact JSON with a trailing newline, as used for every JSON body this handler writes.
std::string Json(const QJsonObject& object) {
  const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())) + "\n";
}

// Header values must not carry line breaks; anything else is kept.
std::string HeaderValue(const std::string& text) {
  std::string out;
  // Each CR, LF or NUL becomes one space, so the length is unchanged: "a\r\nb" becomes "a  b", and
  // a final URL cannot split or end the header block.
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  return out;
}

// The BMP snapshot as "png" or "jpeg" (at `quality`, -1: the default), as
// render_client encodes it; empty when it cannot be encoded.
QByteArray Encode(const std::string& bitmap, const char* format, int quality = -1) {
  // Stays empty if the encoder fails; every caller checks isEmpty and answers with null or an
  // error instead.
  QByteArray encoded;
  Client::ImageEncoder(format, quality).Encode(bitmap, &encoded, "image");
  return encoded;
}

}  // namespace

// The pools arrive with their engine, viewport, hosts, line, policy proxy and proxy name already
// set up; the handler only reaches hosts and lines through them.
RenderHandler::RenderHandler(std::vector<Pool> pools, RenderParams::Limits limits, ServerMetrics& metrics,
                             std::string token, Client::LocalFileServer& documents)
    : pools_(std::move(pools)), limits_(limits), metrics_(metrics), token_(std::move(token)), documents_(documents) {}

// Whether the policy blocks `url`'s document: its host is refused whatever
// a resolver says, or (`afterwards`, for a page that ended in an error) the
// proxy refused a connection to its host and port a moment ago.
bool RenderHandler::BlockedByPolicy(const Pool& pool, const std::string& url, bool afterwards) {
  // A pool without a policy proxy has nothing to enforce, so nothing is blocked by policy there.
  return pool.policy != nullptr && pool.policy->BlocksUrl(url, afterwards);
}

// Whether the request's allowed_domains leave out `url`'s host.
bool RenderHandler::OutsideAllowedDomains(const RenderParams& params, const std::string& url) {
  // Rules are built only from the request's allowed_domains; with no such list, or if Make fails,
  // the URL counts as inside.
  Browser::BlockRules rules;
  return params.request.allowedDomains &&
         Browser::BlockRules::Make("", "", *params.request.allowedDomains, &rules, nullptr) &&
         rules.OutsideDomains(url);
}

// Used both before queuing and after a render; the kind is reported as Error so callers see the
// same shape as a failed page, and the "blocked" outcome feeds the counters.
HttpAnswer RenderHandler::Blocked(const std::string& url, const std::string& finalUrl) {
  QJsonObject about;
  about["url"] = Q(url);
  about["finalUrl"] = Q(finalUrl);
  about["kind"] = Client::KindName(Client::PageResult::Kind::Error);
  HttpAnswer blocked = HttpAnswer::Error(403, "blocked by network policy", Json(about));
  blocked.outcome = "blocked";
  blocked.headers.emplace_back("X-Final-Url", HeaderValue(finalUrl));
  return blocked;
}

HttpAnswer RenderHandler::Handle(const HttpRequest& request) {
  // "/render.png?url=x" gives path "/render.png" and query "url=x"; without '?', find returns
  // npos, so the path is the whole target and the query is empty.
  const std::string target(request.target());
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);

  // Probes take only GET and HEAD; any other method gets 405 before the token or path matter.
  const bool probe = path == "/health" || path == "/metrics";
  if (probe && request.method() != http::verb::get && request.method() != http::verb::head) {
    return HttpAnswer::Error(405, "method not allowed");
  }
  // Health needs no token.
  if (path == "/health") return Health();
  // Before the path is looked at, so that a caller without the token
  // learns nothing about what is served.
  if (!Authorized(request)) {
    HttpAnswer answer = HttpAnswer::Error(401, "a valid bearer token is required");
    answer.headers.emplace_back("WWW-Authenticate", "Bearer");
    return answer;
  }
  if (path == "/metrics") return Metrics();
  // Built once on first use; any path not listed gets 404, but only after the token check above.
  static const std::map<std::string, Format> kPaths = {{"/render.png", Format::Png},
                                                       {"/render.jpeg", Format::Jpeg},
                                                       {"/render.html", Format::Html},
                                                       {"/render.pdf", Format::Pdf},
                                                       {"/render.json", Format::Json}};
  const auto found = kPaths.find(path);
  if (found == kPaths.end()) {
    return HttpAnswer::Error(404, "no such path: " + path);
  }
  // Only BadParameter is caught here: it can come from the parsers, the PDF key check or Find, and
  // becomes 400 with the parameter's name in the body.
  try {
    RenderParams params;
    // HEAD on a render path falls through to 405 with an Allow header.
    if (request.method() == http::verb::get) {
      params = RenderParams::FromQuery(query, limits_);
    } else if (request.method() == http::verb::post) {
      params = RenderParams::FromJson(request.body(), limits_);
    } else {
      HttpAnswer answer = HttpAnswer::Error(405, "method not allowed");
      answer.headers.emplace_back("Allow", "GET, POST");
      return answer;
    }
    // A parameter that only a PDF takes, given to another format, is refused with 400 naming that
    // key.
    if (const std::string key = params.FirstPdfKey(); !key.empty() && found->second != Format::Pdf) {
      throw BadParameter(key, "only for /render.pdf");
    }
    // The render time includes the time spent in line; a request that throws BadParameter is not
    // observed.
    const auto start = std::chrono::steady_clock::now();
    HttpAnswer answer = Queue(found->second, params);
    metrics_.ObserveRender(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return answer;
  } catch (const BadParameter& error) {
    QJsonObject extra;
    extra["parameter"] = Q(error.Name());
    return HttpAnswer::Error(400, error.what(), Json(extra));
  }
}

// Compared in time independent of where the texts differ.
bool RenderHandler::Authorized(const HttpRequest& request) const {
  // An empty token turns the check off.
  if (token_.empty()) return true;
  const auto field = request.find(http::field::authorization);
  if (field == request.end()) return false;
  const std::string value(field->value());
  const std::string scheme = "bearer ";
  // The length check returns early, so only values of the right length reach the loops below.
  if (value.size() != scheme.size() + token_.size()) return false;
  unsigned char difference = 0;
  // The scheme matches in any case: "Bearer t" and "BEARER t" both pass, because each byte is
  // lowered before the XOR with the lowercase scheme.
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    difference |= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(value[i])) ^ scheme[i]);
  }
  for (std::size_t i = 0; i < token_.size(); ++i) {
    // The token itself must match exactly; differences are ORed together so both loops always run
    // to their end.
    difference |= static_cast<unsigned char>(value[scheme.size() + i] ^ token_[i]);
  }
  return difference == 0;
}

HttpAnswer RenderHandler::Health() {
  QJsonObject engines;
  // Ready only if every pool has a host ready; one pool without one makes the whole answer 503.
  bool healthy = true;
  for (const Pool& pool : pools_) {
    const bool ready = pool.hosts->AnyReady();
    const QString engine = Client::EngineName(pool.engine);
    QJsonObject viewports = engines[engine].toObject();
    // A viewport's pools of request proxies count with its own.
    viewports[Q(pool.viewport)] = ready && viewports.value(Q(pool.viewport)).toBool(true);
    engines[engine] = viewports;
    healthy = healthy && ready;
  }
  HttpAnswer answer;
  answer.status = healthy ? 200 : 503;
  // The caller is told to retry after one second while no host is ready.
  if (!healthy) answer.headers.emplace_back("Retry-After", "1");
  QJsonObject body;
  body["ready"] = healthy;
  body["engines"] = engines;
  answer.body = Json(body);
  answer.outcome = "health";
  return answer;
}

HttpAnswer RenderHandler::Metrics() {
  // One state per pool, with its line's waiting and in-flight counts and its hosts' alive and
  // restart counts, passed to the metrics text.
  std::vector<ServerMetrics::PoolState> states;
  for (const Pool& pool : pools_) {
    ServerMetrics::PoolState state;
    state.engine = Client::EngineName(pool.engine);
    state.viewport = pool.viewport;
    state.proxy = pool.proxy;
    state.waiting = pool.queue->Waiting();
    state.inFlight = pool.queue->InFlight();
    state.alive = pool.hosts->Alive();
    state.restarts = pool.hosts->Restarts();
    states.push_back(state);
  }
  HttpAnswer answer;
  answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
  answer.body = metrics_.Text(states);
  answer.outcome = "metrics";
  return answer;
}

// The pool whose hosts run at the request's viewport; for another size the
// engine's first pool, whose hosts take the viewport with the request.
const RenderHandler::Pool& RenderHandler::Find(const RenderParams& params) const {
  // Walks the engine's pools, collecting the distinct proxy names offered for the error message. A
  // pool must match both engine and proxy name. An empty viewport or an exact match returns at
  // once; otherwise the first such pool is kept. With pools at 800x600 and 1280x1024, a request
  // for 1024x768 gets the 800x600 pool, and Render passes 1024x768 to its host.
  const Pool* first = nullptr;
  std::string offered;
  bool engine = false;
  for (const Pool& pool : pools_) {
    if (pool.engine != params.engine) continue;
    engine = true;
    if (!pool.proxy.empty() && offered.find(pool.proxy) == std::string::npos) {
      offered += (offered.empty() ? "" : ", ") + pool.proxy;
    }
    if (pool.proxy != params.proxy) continue;
    if (params.viewport.empty() || pool.viewport == params.viewport) return pool;
    if (first == nullptr) first = &pool;
  }
  // An unknown engine is reported before the proxy, so the message names the first thing that does
  // not match.
  if (!engine) throw BadParameter("engine", "this server runs no hosts of that engine");
  if (first == nullptr) {
    throw BadParameter("proxy", offered.empty() ? "this server takes no proxy per request"
                                                : "not one this server offers (" + offered + ")");
  }
  return *first;
}

// Waits in the pool's line for a slot; the time spent there counts against
// the request's time-out.
HttpAnswer RenderHandler::Queue(Format format, const RenderParams& params) {
  const Pool& pool = Find(params);
  // Checked before entering the line, so a blocked URL never takes a slot; the asked URL is
  // reported as the final one too.
  if (BlockedByPolicy(pool, params.url, false) || OutsideAllowedDomains(params, params.url)) {
    return Blocked(params.url, params.url);
  }
  const auto start = std::chrono::steady_clock::now();
  // Seconds to milliseconds: a time-out of 30 becomes 30000 ms.
  const std::chrono::milliseconds timeout(static_cast<long long>(params.timeoutSeconds) * 1000);
  // Blocks for at most the time-out; Full means the line has no room, TimedOut means no slot
  // opened in time.
  switch (pool.queue->Enter(timeout)) {
    case RenderQueue::Entry::Full: {
      HttpAnswer busy = HttpAnswer::Error(503, "busy: every host is at its limit and the line is full");
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    case RenderQueue::Entry::TimedOut:
      return HttpAnswer::Error(504, "timed out after " + std::to_string(params.timeoutSeconds) +
                                        " s waiting for a host");
    case RenderQueue::Entry::Admitted:
      break;
  }
  // Leave runs on every way out of this method once admitted, including exceptions from Render.
  struct Leave {
    RenderQueue& queue;
    ~Leave() { queue.Leave(); }
  } leave{*pool.queue};
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // What is left of the time-out, at least 1 ms: with 30000 ms allowed and 30000 ms waited, the
  // host still gets 1 ms rather than 0 or less.
  return Render(format, params, pool, static_cast<int>(std::max<long long>(1, (timeout - waited).count())));
}

HttpAnswer RenderHandler::Render(Format format, const RenderParams& params, const Pool& target, int timeoutMs) {
  Client::RequestOptions options = params.request;
  // A snapshot is asked for only when an image will be sent: PNG, JPEG, or JSON with the PNG
  // included.
  const bool snapshot = format == Format::Png || format == Format::Jpeg || (format == Format::Json && params.withPng);
  options.snapshot = snapshot;
  // A host ends itself once idle for its first request's keep time; the
  // pool's hosts are to stay between requests (they still end after
  // minutes without any, and the pool starts them again).
  options.keep = kHostKeepMs;
  // The waits get what is left of the request's time-out after its time in
  // line, so that an unmet one is answered as such.
  options.BoundWaits(timeoutMs);
  if (format == Format::Json) options.reportStatus = true;
  if (format == Format::Pdf) options.pdf = true;
  // The viewport is overridden only when the request chose one that differs from the pool's, as
  // when Find fell back to the engine's first pool.
  if (!params.viewport.empty() && params.viewport != target.viewport) options.viewport = params.viewport;
  Client::HostPool& pool = *target.hosts;

  // A document sent as content is served until this request is answered.
  std::optional<ContentDocument> document;
  if (params.content) {
    try {
      // Publishing can throw; that is the server's failure, so it becomes 500 rather than 400.
      document.emplace(documents_, *params.content, params.baseUrl.value_or(std::string()));
    } catch (const std::exception& error) {
      return HttpAnswer::Error(500, std::string("the document could not be published: ") + error.what());
    }
    // The document itself comes from the loopback server.
    if (options.allowedDomains) options.allowedDomains = *options.allowedDomains + ",127.0.0.1";
  }
  // The host loads the document's loopback address, but the caller sees it as Shown maps it.
  const std::string url = document ? document->Shown(document->Address()) : params.url;

  Client::HostPool::Submitted submitted;
  try {
    // std::invalid_argument is caught before std::exception, from which it derives, so it becomes
    // 400 and not 502.
    submitted = pool.Submit(document ? document->Address() : params.url, options);
  } catch (const Client::NoHostError& error) {
    HttpAnswer busy = HttpAnswer::Error(503, error.what());
    busy.headers.emplace_back("Retry-After", "1");
    return busy;
  } catch (const std::invalid_argument& error) {
    return HttpAnswer::Error(400, error.what());
  } catch (const std::exception& error) {
    return HttpAnswer::Error(502, std::string("the host refused the request: ") + error.what());
  }
  // The slot's count goes down however the wait ends.
  struct Release {
    Client::HostPool& pool;
    std::size_t host;
    ~Release() { pool.Release(host); }
  } release{pool, submitted.host};

  Client::PageResult result;
  try {
    // Waits only for the time left after the line.
    result = submitted.request->Wait(timeoutMs);
  } catch (const Client::ResultTimeOutError&) {
    return HttpAnswer::Error(504, "timed out after " + std::to_string(params.timeoutSeconds) + " s");
  } catch (const Client::HostExitedError& error) {
    HttpAnswer dead = HttpAnswer::Error(502, std::string("the host died: ") + error.what());
    dead.outcome = "host_died";
    return dead;
  } catch (const std::exception& error) {
    HttpAnswer failed = HttpAnswer::Error(502, std::string("the answer could not be read: ") + error.what());
    failed.outcome = "failed";
    return failed;
  }
  submitted.request.reset();
  // A content document's final URL is mapped back to its shown form too, so the loopback address
  // does not reach the caller.
  if (document) result.url = document->Shown(result.url);

  QJsonObject about;
  about["url"] = Q(url);
  about["finalUrl"] = Q(result.url);
  about["kind"] = Client::KindName(result.kind);
  switch (result.kind) {
    case Client::PageResult::Kind::Page:
      return PageAnswer(format, params, url, result);
    case Client::PageResult::Kind::Error: {
      // Checked against the final URL, so a page that ended up on a domain outside allowed_domains
      // is answered 403 rather than 422.
      if (!result.reason.empty() && OutsideAllowedDomains(params, result.url)) return Blocked(url, result.url);
      if (!result.reason.empty()) {
        // The request cannot be served as asked (an area that is not there,
        // a blocked page): the caller's to change.
        HttpAnswer refused = HttpAnswer::Error(422, result.reason, Json(about));
        refused.outcome = "refused";
        refused.headers.emplace_back("X-Final-Url", HeaderValue(result.url));
        refused.headers.emplace_back("X-Kind", Client::KindName(result.kind));
        return refused;
      }
      // Both the final and the asked URL are checked, with afterwards set, since the proxy may
      // have refused either host during the load.
      if (BlockedByPolicy(target, result.url, true) || BlockedByPolicy(target, url, true)) {
        return Blocked(url, result.url);
      }
      // The site's own status goes into the body and an X-Status header; the answer itself is 502.
      about["status"] = result.status;
      HttpAnswer answer = HttpAnswer::Error(502, "the page could not be loaded", Json(about));
      answer.outcome = "site_error";
      answer.headers.emplace_back("X-Final-Url", HeaderValue(result.url));
      answer.headers.emplace_back("X-Kind", Client::KindName(result.kind));
      answer.headers.emplace_back("X-Status", std::to_string(result.status));
      return answer;
    }
    case Client::PageResult::Kind::Timeout: {
      HttpAnswer answer = HttpAnswer::Error(504, result.reason, Json(about));
      answer.headers.emplace_back("X-Final-Url", HeaderValue(result.url));
      answer.headers.emplace_back("X-Kind", Client::KindName(result.kind));
      return answer;
    }
    case Client::PageResult::Kind::Dead: {
      HttpAnswer dead = HttpAnswer::Error(502, "the host died before it served the page", Json(about));
      dead.outcome = "host_died";
      return dead;
    }
    case Client::PageResult::Kind::Failed: {
      HttpAnswer failed = HttpAnswer::Error(502, "the host could not write its answer", Json(about));
      failed.outcome = "failed";
      return failed;
    }
  }
  // Reached only if the kind holds a value outside the cases above.
  return HttpAnswer::Error(500, "unknown answer");
}

HttpAnswer RenderHandler::PageAnswer(Format format, const RenderParams& params, const std::string& url,
                                     Client::PageResult& result) {
  HttpAnswer answer;
  answer.outcome = "page";
  // Whether the content is XML decides both the HTML answer's content type and how regions are
  // read.
  const bool xml = Client::DocumentFormat::IsXml(result.content, !result.bitmap.empty());
  if (format == Format::Json) {
    QJsonObject body;
    body["url"] = Q(url);
    body["finalUrl"] = Q(result.url);
    body["kind"] = Client::KindName(result.kind);
    body["lastModified"] = Q(result.lastModified);
    // The details the host was asked for; a page that came without any
    // network answer has no status.
    const QJsonObject details = QJsonDocument::fromJson(QByteArray::fromStdString(result.details)).object();
    // Unparsable details give an empty object, so status is null unless the host reported a
    // number.
    body["status"] = details.value("status").isDouble() ? details.value("status") : QJsonValue();
    // The key is present only when a script result was asked for, and null if the host gave none.
    if (params.request.scriptResult.value_or(false)) {
      body["scriptResult"] = details.contains("scriptResult") ? details.value("scriptResult") : QJsonValue();
    }
    if (params.withHtml) body["html"] = Q(result.content);
    if (params.withPng) {
      // Null when there is no bitmap or encoding failed; otherwise the PNG bytes as base64 text.
      const QByteArray png = result.bitmap.empty() ? QByteArray() : Encode(result.bitmap, "png");
      body["png"] = png.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(png.toBase64()));
    }
    if (params.withRegions) {
      QJsonArray regions;
      // Regions are read from the page's content with the same XML flag as above.
      for (const Client::Region& region : Client::RegionReader::Find(result.content, xml)) {
        QJsonObject item;
        item["tag"] = Q(region.tag);
        item["id"] = region.id ? QJsonValue(Q(*region.id)) : QJsonValue();
        item["top"] = static_cast<double>(region.top);
        item["right"] = static_cast<double>(region.right);
        item["bottom"] = static_cast<double>(region.bottom);
        item["left"] = static_cast<double>(region.left);
        regions.append(item);
      }
      body["regions"] = regions;
    }
    answer.body = Json(body);
    return answer;
  }
  // Non-JSON answers carry the final URL, kind and any last-modified date in headers, since their
  // body is the document itself.
  answer.headers.emplace_back("X-Final-Url", HeaderValue(result.url));
  answer.headers.emplace_back("X-Kind", Client::KindName(result.kind));
  if (!result.lastModified.empty()) answer.headers.emplace_back("X-Last-Modified", HeaderValue(result.lastModified));
  if (format == Format::Html) {
    answer.contentType = xml ? "application/xml; charset=utf-8" : "text/html; charset=utf-8";
    answer.body = std::move(result.content);
    return answer;
  }
  if (format == Format::Pdf) {
    // A PDF was asked for but the host returned none; treated as the host's failure, 502.
    if (result.pdf.empty()) return HttpAnswer::Error(502, "the host printed no PDF of this document");
    answer.contentType = "application/pdf";
    answer.body = std::move(result.pdf);
    return answer;
  }
  if (result.bitmap.empty()) {
    return HttpAnswer::Error(502, "the host took no snapshot of this document");
  }
  // The request's quality applies only to JPEG in effect, and is passed for both formats.
  const QByteArray image = Encode(result.bitmap, format == Format::Png ? "png" : "jpeg", params.quality);
  if (image.isEmpty()) {
    // The snapshot exists but the server could not encode it, so 500 rather than 502.
    return HttpAnswer::Error(500, "the snapshot could not be encoded");
  }
  answer.contentType = format == Format::Png ? "image/png" : "image/jpeg";
  answer.body.assign(image.constData(), static_cast<std::size_t>(image.size()));
  return answer;
}

}  // namespace Server
}  // namespace Kuvo
