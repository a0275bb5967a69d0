#include "RenderHandler.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "ClientError.h"
#include "OutputWriter.h"

namespace Kuvo {
namespace Server {

namespace http = boost::beast::http;

namespace {

QString Q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

std::string Json(const QJsonObject& object) {
  const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())) + "\n";
}

// Header values must not carry line breaks; anything else is kept.
std::string HeaderValue(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  return out;
}

// The BMP snapshot as PNG or JPEG; empty when it cannot be encoded.
QByteArray Encode(const std::string& bitmap, const char* format) {
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(bitmap.data()), static_cast<int>(bitmap.size()), "BMP")) {
    return QByteArray();
  }
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, format)) return QByteArray();
  return encoded;
}

}  // namespace

RenderHandler::RenderHandler(std::map<Client::Engine, Client::HostPool*> pools, RenderParams::Limits limits,
                             int maxRenders)
    : pools_(std::move(pools)), limits_(limits), maxRenders_(maxRenders) {}

HttpAnswer RenderHandler::Handle(const HttpRequest& request) {
  const std::string target(request.target());
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);

  if (path == "/health") {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return HttpAnswer::Error(405, "method not allowed");
    }
    return Health();
  }
  static const std::map<std::string, Format> kPaths = {{"/render.png", Format::Png},
                                                       {"/render.jpeg", Format::Jpeg},
                                                       {"/render.html", Format::Html},
                                                       {"/render.json", Format::Json}};
  const auto found = kPaths.find(path);
  if (found == kPaths.end()) {
    return HttpAnswer::Error(404, "no such path: " + path);
  }
  try {
    RenderParams params;
    if (request.method() == http::verb::get) {
      params = RenderParams::FromQuery(query, limits_);
    } else if (request.method() == http::verb::post) {
      params = RenderParams::FromJson(request.body(), limits_);
    } else {
      HttpAnswer answer = HttpAnswer::Error(405, "method not allowed");
      answer.headers.emplace_back("Allow", "GET, POST");
      return answer;
    }
    if (pools_.find(params.engine) == pools_.end()) {
      throw BadParameter("engine", "this server runs no hosts of that engine");
    }
    // Counted from here to the answer; over the bound the request is
    // turned away at once instead of queueing without end.
    struct Count {
      std::atomic<int>& renders;
      ~Count() { --renders; }
    } count{renders_};
    if (++renders_ > maxRenders_) {
      HttpAnswer busy = HttpAnswer::Error(503, "busy: " + std::to_string(maxRenders_) + " renders in flight");
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    return Render(found->second, params);
  } catch (const BadParameter& error) {
    QJsonObject extra;
    extra["parameter"] = Q(error.Name());
    return HttpAnswer::Error(400, error.what(), Json(extra));
  }
}

HttpAnswer RenderHandler::Health() {
  QJsonObject engines;
  bool healthy = true;
  for (const auto& pool : pools_) {
    const bool ready = pool.second->AnyReady();
    engines[pool.first == Client::Engine::WebKit ? "webkit" : "mshtml"] = ready;
    healthy = healthy && ready;
  }
  HttpAnswer answer;
  answer.status = healthy ? 200 : 503;
  QJsonObject body;
  body["ready"] = healthy;
  body["engines"] = engines;
  answer.body = Json(body);
  return answer;
}

HttpAnswer RenderHandler::Render(Format format, const RenderParams& params) {
  Client::RequestOptions options = params.request;
  const bool snapshot = format == Format::Png || format == Format::Jpeg || (format == Format::Json && params.withPng);
  options.snapshot = snapshot;
  Client::HostPool& pool = *pools_.at(params.engine);

  Client::HostPool::Submitted submitted;
  try {
    submitted = pool.Submit(params.url, options);
  } catch (const Client::NoHostError& error) {
    return HttpAnswer::Error(503, error.what());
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
    result = submitted.request->Wait(params.timeoutSeconds * 1000);
  } catch (const Client::ResultTimeOutError&) {
    return HttpAnswer::Error(504, "timed out after " + std::to_string(params.timeoutSeconds) + " s");
  } catch (const Client::HostExitedError& error) {
    return HttpAnswer::Error(502, std::string("the host died: ") + error.what());
  } catch (const std::exception& error) {
    return HttpAnswer::Error(502, std::string("the answer could not be read: ") + error.what());
  }
  submitted.request.reset();

  QJsonObject about;
  about["url"] = Q(params.url);
  about["finalUrl"] = Q(result.url);
  about["kind"] = Client::KindName(result.kind);
  switch (result.kind) {
    case Client::PageResult::Kind::Page:
      return PageAnswer(format, params, result);
    case Client::PageResult::Kind::Error: {
      about["status"] = result.status;
      HttpAnswer answer = HttpAnswer::Error(502, "the page could not be loaded", Json(about));
      answer.headers.emplace_back("X-Final-Url", HeaderValue(result.url));
      answer.headers.emplace_back("X-Kind", Client::KindName(result.kind));
      answer.headers.emplace_back("X-Status", std::to_string(result.status));
      return answer;
    }
    case Client::PageResult::Kind::Dead:
      return HttpAnswer::Error(502, "the host died before it served the page", Json(about));
    case Client::PageResult::Kind::Failed:
      return HttpAnswer::Error(502, "the host could not write its answer", Json(about));
  }
  return HttpAnswer::Error(500, "unknown answer");
}

HttpAnswer RenderHandler::PageAnswer(Format format, const RenderParams& params, Client::PageResult& result) {
  HttpAnswer answer;
  const bool xml = Client::OutputWriter::IsXmlDocument(result.content, !result.bitmap.empty());
  if (format == Format::Json) {
    QJsonObject body;
    body["url"] = Q(params.url);
    body["finalUrl"] = Q(result.url);
    body["kind"] = Client::KindName(result.kind);
    body["lastModified"] = Q(result.lastModified);
    if (params.withHtml) body["html"] = Q(result.content);
    if (params.withPng) {
      const QByteArray png = result.bitmap.empty() ? QByteArray() : Encode(result.bitmap, "PNG");
      body["png"] = png.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(png.toBase64()));
    }
    if (params.withRegions) {
      QJsonArray regions;
      for (const Client::Region& region : Client::OutputWriter::FindRegions(result.content, xml)) {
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
  answer.headers.emplace_back("X-Final-Url", HeaderValue(result.url));
  answer.headers.emplace_back("X-Kind", Client::KindName(result.kind));
  if (!result.lastModified.empty()) answer.headers.emplace_back("X-Last-Modified", HeaderValue(result.lastModified));
  if (format == Format::Html) {
    answer.contentType = xml ? "application/xml; charset=utf-8" : "text/html; charset=utf-8";
    answer.body = std::move(result.content);
    return answer;
  }
  if (result.bitmap.empty()) {
    return HttpAnswer::Error(502, "the host took no snapshot of this document");
  }
  const QByteArray image = Encode(result.bitmap, format == Format::Png ? "PNG" : "JPEG");
  if (image.isEmpty()) {
    return HttpAnswer::Error(500, "the snapshot could not be encoded");
  }
  answer.contentType = format == Format::Png ? "image/png" : "image/jpeg";
  answer.body.assign(image.constData(), static_cast<std::size_t>(image.size()));
  return answer;
}

}  // namespace Server
}  // namespace Kuvo
