// Kuvo::Server::RenderHandler: answers the server's paths.
//
//   /render.png, /render.jpeg  the snapshot
//   /render.pdf                the page printed (application/pdf)
//   /render.html               the document (application/xml for XML ones)
//   /render.json               url, finalUrl, kind, status or lastModified;
//                              html, png (Base64) and regions on request
//   /health                    200 while every pool has a ready host
//   /metrics                   the counters in Prometheus text
//
// Render paths take GET with query parameters or POST with a JSON body
// (see RenderParams). A document sent as content is served to the host by
// the loopback LocalFileServer for the time of its request
// (ContentDocument); its answer's url and finalUrl show its base_url, or
// about:blank, never the loopback address. Image and document answers carry X-Final-Url,
// X-Kind and X-Last-Modified (or X-Status) headers. A page the site
// answered with an HTTP error is 502 with its status in the JSON body; a
// time-out (waiting in line included) is 504; a host that died is 502 (its
// pool starts it again for the next request); a full line, or no host to
// take the request, is 503 with Retry-After; a bad parameter is 400 naming
// it; an unknown path 404. With a token, every path but /health needs
// "Authorization: Bearer <token>" (401 otherwise).
//
// Each engine and viewport has its pool of hosts and its RenderQueue.
//
// Thread safety: Handle may be called from several threads at once.
#ifndef KUVO_SERVER_RENDERHANDLER_H
#define KUVO_SERVER_RENDERHANDLER_H

#include <string>
#include <vector>

#include "HostPool.h"
#include "HttpAnswer.h"
#include "HttpSession.h"
#include "LocalFileServer.h"
#include "PolicyProxy.h"
#include "PageResult.h"
#include "RenderParams.h"
#include "RenderQueue.h"
#include "ServerMetrics.h"

namespace Kuvo {
namespace Server {

class RenderHandler {
 public:
  enum class Format { Png, Jpeg, Html, Json, Pdf };

  // The hosts of one engine at one viewport, and their line.
  struct Pool {
    Client::Engine engine;
    std::string viewport;
    Client::HostPool* hosts;
    RenderQueue* queue;
    // The policy proxy of the hosts' connections, or null.
    const Client::PolicyProxy* policy = nullptr;
    // The upstream proxy callers name to be served here (UpstreamProxy::
    // Name), or empty for the pools of requests that name none.
    std::string proxy;
  };

  // The pools, `metrics` and `documents` must outlive the handler. For each
  // engine the first of its pools serves requests that name no viewport.
  // `documents` serves the documents sent as content. A page that failed
  // because its pool's policy proxy refused its document is answered 403.
  RenderHandler(std::vector<Pool> pools, RenderParams::Limits limits, ServerMetrics& metrics, std::string token,
                Client::LocalFileServer& documents);

  HttpAnswer Handle(const HttpRequest& request);

 private:
  bool Authorized(const HttpRequest& request) const;
  HttpAnswer Health();
  HttpAnswer Metrics();
  const Pool& Find(const RenderParams& params) const;
  static bool BlockedByPolicy(const Pool& pool, const std::string& url, bool afterwards);
  static bool OutsideAllowedDomains(const RenderParams& params, const std::string& url);
  static HttpAnswer Blocked(const std::string& url, const std::string& finalUrl);
  HttpAnswer Queue(Format format, const RenderParams& params);
  HttpAnswer Render(Format format, const RenderParams& params, const Pool& pool, int timeoutMs);
  HttpAnswer PageAnswer(Format format, const RenderParams& params, const std::string& url,
                        Client::PageResult& result);

  std::vector<Pool> pools_;
  RenderParams::Limits limits_;
  ServerMetrics& metrics_;
  std::string token_;
  Client::LocalFileServer& documents_;
};

}  // namespace Server
}  // namespace Kuvo

#endif
