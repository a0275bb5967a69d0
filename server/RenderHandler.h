// Kuvo::Server::RenderHandler: answers the server's paths.
//
//   /render.png, /render.jpeg  the snapshot
//   /render.html               the document (application/xml for XML ones)
//   /render.json               url, finalUrl, kind, status or lastModified;
//                              html, png (Base64) and regions on request
//   /health                    200 while every engine has a ready host
//
// Render paths take GET with query parameters or POST with a JSON body
// (see RenderParams). Image and document answers carry X-Final-Url,
// X-Kind and X-Last-Modified (or X-Status) headers. A page the site
// answered with an HTTP error is 502 with its status in the JSON body; a
// time-out is 504; a host that died is 502 (its pool starts it again for
// the next request); no host to take the request, or `maxRenders` renders
// in flight already, is 503; a bad parameter
// is 400 naming it; an unknown path 404.
//
// Thread safety: Handle may be called from several threads at once.
#ifndef KUVO_SERVER_RENDERHANDLER_H
#define KUVO_SERVER_RENDERHANDLER_H

#include <atomic>
#include <map>

#include "HostPool.h"
#include "HttpAnswer.h"
#include "HttpSession.h"
#include "PageResult.h"
#include "RenderParams.h"

namespace Kuvo {
namespace Server {

class RenderHandler {
 public:
  enum class Format { Png, Jpeg, Html, Json };

  // `pools`: one per engine served; they must outlive the handler.
  // `maxRenders` bounds the renders in flight over all engines: each holds
  // a thread and a result segment until it is answered.
  RenderHandler(std::map<Client::Engine, Client::HostPool*> pools, RenderParams::Limits limits, int maxRenders);

  HttpAnswer Handle(const HttpRequest& request);

 private:
  HttpAnswer Health();
  HttpAnswer Render(Format format, const RenderParams& params);
  HttpAnswer PageAnswer(Format format, const RenderParams& params, Client::PageResult& result);

  std::map<Client::Engine, Client::HostPool*> pools_;
  RenderParams::Limits limits_;
  int maxRenders_;
  std::atomic<int> renders_{0};
};

}  // namespace Server
}  // namespace Kuvo

#endif
