// Kuvo::Platform::NavigationTracker: the navigation state of one
// WebBrowser's page, kept from the events of the page's session, and the
// control's navigation events raised from them: BeforeNavigate2,
// NavigateComplete2, ProgressChange, DocumentComplete and NavigateError
// (the WebBrowser header says when each comes).
//
// It holds what the current Navigate asked of its top-level request
// (method, body, extra headers: the request's redirects and every other
// request go out as the browser made them), the top-level document requests
// under way, the committed location and the URL of each frame, the ready
// state, the failure raised for the current Navigate (one per Navigate) and
// the answer to the top-level document request. A document whose loader
// failed (the browser's own error page, a page whose failing answer was
// cancelled) raises no events.
//
// It also holds the control's event sink (SetEvents), through which the
// control raises its other events. Main thread only. Events are raised
// inside the session's event handlers and the browser's replies, never
// inside Start. A handler may destroy the control, and with it this
// object: Raise then answers false and nothing of either may be touched.
#ifndef KUVO_PLATFORM_NAVIGATIONTRACKER_H
#define KUVO_PLATFORM_NAVIGATIONTRACKER_H

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "DevToolsPipe.h"
#include "Document.h"
#include "WebBrowser.h"
#include "WebBrowserEvents.h"

namespace Kuvo {
namespace Platform {

class NavigationTracker {
 public:
  // What a Navigate asks of its top-level request.
  struct Request {
    bool active = false;
    std::string method;
    std::string postData;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // `world` is the control's isolated world, forgotten at every top-level
  // commit; `onCommit` runs then too, before NavigateComplete2.
  NavigationTracker(DevToolsPipe& pipe, std::shared_ptr<Document::World> world, std::function<void()> onCommit);

  NavigationTracker(const NavigationTracker&) = delete;
  NavigationTracker& operator=(const NavigationTracker&) = delete;

  // The page's session and its main frame, once the control is attached.
  void Attach(const std::string& sessionId, const std::string& mainFrame);
  // Where the events go from now on (null: nowhere).
  void SetEvents(WebBrowserEvents* events) { events_ = events; }

  // Starts loading `url` with `request`; false when the browser is gone.
  bool Start(const std::string& url, Request request);

  // A document request paused before it goes out: raises BeforeNavigate2
  // and lets it go (with the Navigate's method, body and headers when it is
  // its top-level request) or aborts it.
  void OnDocumentRequestPaused(const nlohmann::json& params);
  // The session's Network.* and Page.* events of the navigation; others
  // are ignored.
  void OnEvent(const std::string& method, const nlohmann::json& params);
  // The page's renderer crashed: nothing is under way any more.
  void OnCrashed();
  // The control took over a page already on a loaded about:blank (a page
  // brought back by TargetReset): its load went to nobody.
  void OnBlankLoaded() { readyState_ = WebBrowser::READYSTATE_COMPLETE; }

  // Calls `event` on the events sink; false when the handler destroyed
  // the control, so the caller must return at once.
  bool Raise(const std::function<void(WebBrowserEvents&)>& event);

  bool Busy() const { return busy_ || !documentRequests_.empty(); }
  WebBrowser::ReadyState ReadyState() const { return readyState_; }
  const std::string& Location() const { return location_; }
  const std::string& NavigationError() const { return navigationError_; }
  // The answer to the top-level document request: its request id (empty
  // before the first) and the MIME type the server sent.
  const std::string& ResponseRequestId() const { return response_.requestId; }
  const std::string& ResponseMimeType() const { return response_.mimeType; }
  int ResponseStatus() const { return response_.status; }
  // The http(s) origins of every document committed, frames included.
  const std::set<std::string>& Origins() const { return origins_; }
  // The URL of the last Start, and the loader of the top-level document
  // committed since (empty before that commit).
  const std::string& Requested() const { return requested_; }
  const std::string& CommittedLoader() const { return committedLoader_; }

 private:
  struct Response {
    std::string requestId;
    std::string mimeType;
    int status = 0;
  };

  void OnRequestWillBeSent(const nlohmann::json& params);
  void OnResponseReceived(const nlohmann::json& params);
  void OnLoadingFailed(const nlohmann::json& params);
  void OnFrameNavigated(const nlohmann::json& params);
  void OnLifecycleEvent(const nlohmann::json& params);
  void OnNavigated(const std::string& url, const DevToolsPipe::Reply& reply);
  // Records the failure of the current navigation and raises NavigateError
  // (its cancel flag into `*cancel` when given); false as Raise.
  bool RaiseNavigateError(const std::string& url, long statusCode, const std::string& reason,
                          bool* cancel = nullptr);
  bool IsTopLevel(const std::string& frameId) const { return frameId == mainFrame_; }

  DevToolsPipe& pipe_;
  const std::shared_ptr<Document::World> world_;
  const std::function<void()> onCommit_;
  std::string session_;
  std::string mainFrame_;
  WebBrowserEvents* events_ = nullptr;
  // Expires with this object: events and replies check it on their way back.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Request pending_;
  // The current Navigate has raised its NavigateError.
  bool navigationFailed_ = false;
  std::string navigationError_;
  Response response_;
  bool busy_ = false;
  WebBrowser::ReadyState readyState_ = WebBrowser::READYSTATE_UNINITIALIZED;
  std::string location_ = "about:blank";
  std::map<std::string, std::string> frameUrls_;
  // Network request id -> URL of the top-level document requests not yet
  // committed, finished or failed.
  std::map<std::string, std::string> documentRequests_;
  std::set<std::string> failedLoaders_;
  std::set<std::string> origins_;
  std::string requested_;
  std::string committedLoader_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
