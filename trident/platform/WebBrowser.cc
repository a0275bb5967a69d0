#include "WebBrowser.h"

#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "Base64.h"
#include "DevToolsPipe.h"
#include "MessageLoop.h"

namespace Kuvo {
namespace Platform {

namespace {

using nlohmann::json;

constexpr char kErrorPagePrefix[] = "chrome-error:";

long CodeOf(const std::string& errorText) {
  if (errorText == "net::ERR_NAME_NOT_RESOLVED") return WebBrowser::kNameNotResolved;
  if (errorText == "net::ERR_CONNECTION_REFUSED") return WebBrowser::kConnectionRefused;
  return WebBrowser::kDownloadFailure;
}

// The type the server sent in Content-Type, lower case without
// parameters; the browser's own mimeType is what it decided to show the
// document as (text/plain for a feed it shows as text).
std::string SentMimeType(const json& response) {
  std::string type = response.value("mimeType", "");
  const json& headers = response.value("headers", json::object());
  for (const auto& header : headers.items()) {
    if (boost::algorithm::iequals(header.key(), "content-type") && header.value().is_string()) {
      type = header.value().get<std::string>();
    }
  }
  type = type.substr(0, type.find(';'));
  boost::algorithm::trim(type);
  return boost::algorithm::to_lower_copy(type);
}

}  // namespace

WebBrowser::WebBrowser(DevToolsPipe& pipe, WebBrowserEvents* events) : pipe_(pipe), events_(events) {
  std::string error;
  const auto target = pipe_.Call("Target.createTarget", {{"url", "about:blank"}}, "", kTimeoutMs, &error);
  if (!target) {
    throw std::runtime_error("WebBrowser: no page: " + error);
  }
  target_ = target->value("targetId", "");
  const auto attached =
      pipe_.Call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}, "", kTimeoutMs, &error);
  if (!attached) {
    pipe_.Send("Target.closeTarget", {{"targetId", target_}}, "", nullptr);
    throw std::runtime_error("WebBrowser: cannot attach to the page: " + error);
  }
  session_ = attached->value("sessionId", "");
  mainFrame_ = target_;  // a page's main frame has its target's id
  world_->frameId = mainFrame_;
  Subscribe();
  // Sent together: each domain's commands run in order on the browser's
  // side, and the control waits once for all of them.
  if (!pipe_.CallAll(SetupCommands(), kTimeoutMs, &error)) {
    pipe_.Unsubscribe(subscription_);
    pipe_.Unsubscribe(browserSubscription_);
    pipe_.Send("Target.closeTarget", {{"targetId", target_}}, "", nullptr);
    throw std::runtime_error("WebBrowser: the page cannot be set up: " + error);
  }
  // The control starts on about:blank, as the platform's does: its load
  // events come now (as the browser reports the page's state), not after
  // the first Navigate.
  MessageLoop::Current().RunUntil([this] { return readyState_ == READYSTATE_COMPLETE; }, kInitialPageTimeoutMs);
}

WebBrowser::WebBrowser(DevToolsPipe& pipe, Ahead) : pipe_(pipe), events_(nullptr), setUp_(false) {
  readyBy_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs + kInitialPageTimeoutMs);
}

std::unique_ptr<WebBrowser> WebBrowser::MakeAhead(DevToolsPipe& pipe) {
  std::unique_ptr<WebBrowser> control(new WebBrowser(pipe, Ahead()));
  WebBrowser* self = control.get();
  const std::weak_ptr<bool> alive = self->alive_;
  pipe.Send("Target.createTarget", {{"url", "about:blank"}}, "", [self, alive](DevToolsPipe::Reply reply) {
    if (!alive.expired()) self->OnTargetMade(reply);
  });
  return control;
}

void WebBrowser::OnTargetMade(const DevToolsPipe::Reply& reply) {
  if (!reply.Ok()) {
    failed_ = true;
    return;
  }
  target_ = reply.result.value("targetId", "");
  const std::weak_ptr<bool> alive = alive_;
  pipe_.Send("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}, "",
             [this, alive](DevToolsPipe::Reply attached) {
               if (!alive.expired()) OnAttached(attached);
             });
}

void WebBrowser::OnAttached(const DevToolsPipe::Reply& reply) {
  if (!reply.Ok()) {
    failed_ = true;
    return;
  }
  session_ = reply.result.value("sessionId", "");
  mainFrame_ = target_;
  world_->frameId = mainFrame_;
  Subscribe();
  const std::vector<DevToolsPipe::Command> setup = SetupCommands();
  const std::weak_ptr<bool> alive = alive_;
  auto remaining = std::make_shared<std::size_t>(setup.size());
  for (const DevToolsPipe::Command& command : setup) {
    pipe_.Send(command.method, command.params, command.sessionId, [this, alive, remaining](DevToolsPipe::Reply done) {
      if (alive.expired()) return;
      if (!done.Ok()) failed_ = true;
      if (--*remaining == 0 && !failed_) setUp_ = true;
    });
  }
}

bool WebBrowser::Failed() const {
  return failed_ || pipe_.Gone() || (!Ready() && std::chrono::steady_clock::now() > readyBy_);
}

void WebBrowser::Subscribe() {
  subscription_ = pipe_.Subscribe(session_, [this](const std::string& method, const json& params) {
    OnEvent(method, params);
  });
  // Windows the page opens show up as new targets of the browser.
  browserSubscription_ = pipe_.Subscribe("", [this](const std::string& method, const json& params) {
    OnBrowserEvent(method, params);
  });
}

std::vector<DevToolsPipe::Command> WebBrowser::SetupCommands() const {
  return {
      {"Target.setDiscoverTargets", {{"discover", true}}, ""},
      {"Browser.setDownloadBehavior", {{"behavior", "deny"}}, ""},
      {"Page.enable", json::object(), session_},
      {"Inspector.enable", json::object(), session_},
      {"Page.setLifecycleEventsEnabled", {{"enabled", true}}, session_},
      {"Network.enable", json::object(), session_},
      {"Network.setCacheDisabled", {{"cacheDisabled", true}}, session_},
      {"Fetch.enable", InterceptionParams(), session_},
  };
}

WebBrowser::~WebBrowser() {
  if (subscription_ != 0) pipe_.Unsubscribe(subscription_);
  if (browserSubscription_ != 0) pipe_.Unsubscribe(browserSubscription_);
  // A control made ahead and dropped before its page was made leaves that
  // page to the browser, which ends with the host.
  if (!target_.empty()) pipe_.Send("Target.closeTarget", {{"targetId", target_}}, "", nullptr);
}

// Document requests are paused before they go out (BeforeNavigate2, the
// top-level request's method, body and headers); images and media are
// paused to be refused when the download control says so; authentication
// challenges are paused to be refused.
json WebBrowser::InterceptionParams() const {
  json patterns = json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}});
  if ((downloadControl_ & DLCTL_DLIMAGES) == 0) {
    patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Image"}, {"requestStage", "Request"}});
  }
  if ((downloadControl_ & DLCTL_VIDEOS) == 0 || (downloadControl_ & DLCTL_BGSOUNDS) == 0) {
    patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Media"}, {"requestStage", "Request"}});
  }
  return {{"patterns", patterns}, {"handleAuthRequests", true}};
}


bool WebBrowser::SetDownloadControl(unsigned long flags) {
  downloadControl_ = flags;
  return pipe_.CallAll({{"Emulation.setScriptExecutionDisabled", {{"value", (flags & DLCTL_NO_SCRIPTS) != 0}}, session_},
                        {"Fetch.enable", InterceptionParams(), session_}},
                       kTimeoutMs);
}

bool WebBrowser::OnAmbientPropertyChange(long dispId) {
  if (dispId != DISPID_AMBIENT_DLCONTROL) {
    return true;
  }
  long flags = static_cast<long>(kDefaultDownloadControl);
  if (ambient_ && ambient_->Invoke(dispId, &flags) != S_OK) {
    flags = static_cast<long>(kDefaultDownloadControl);
  }
  return SetDownloadControl(static_cast<unsigned long>(flags) & 0xffffffffu);
}

bool WebBrowser::SetNewDocumentScript(const std::string& javascript) {
  if (!newDocumentScript_.empty()) {
    pipe_.Send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", newDocumentScript_}}, session_, nullptr);
    newDocumentScript_.clear();
  }
  const std::string guarded = "if (window === window.top && location.href !== 'about:blank') {\n" + javascript + "\n}";
  const auto added =
      pipe_.Call("Page.addScriptToEvaluateOnNewDocument", {{"source", guarded}}, session_, kTimeoutMs);
  if (!added) {
    return false;
  }
  newDocumentScript_ = added->value("identifier", "");
  return true;
}

void WebBrowser::SetBounds(int width, int height) {
  if (width < 1 || height < 1) {
    return;
  }
  pipe_.Send("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, session_, nullptr);
}

Document WebBrowser::GetDocument(int timeoutMs) const { return Document(pipe_, session_, timeoutMs, world_); }

std::optional<std::string> WebBrowser::ResponseBody(int timeoutMs) {
  if (response_.requestId.empty()) {
    return std::nullopt;
  }
  const auto reply =
      pipe_.Call("Network.getResponseBody", {{"requestId", response_.requestId}}, session_, timeoutMs);
  if (!reply || !reply->is_object() || !reply->contains("body") || !(*reply)["body"].is_string()) {
    return std::nullopt;
  }
  const std::string& body = (*reply)["body"].get_ref<const std::string&>();
  if (!reply->value("base64Encoded", false)) {
    return body;
  }
  std::string bytes;
  if (!Base64Decode(body, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

std::chrono::milliseconds WebBrowser::Probe() {
  const auto now = std::chrono::steady_clock::now();
  if (crashed_) {
    return std::chrono::milliseconds::max();
  }
  if (probing_) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - probeSent_);
  }
  if (pipe_.Gone()) {
    return std::chrono::milliseconds(0);
  }
  probing_ = true;
  probeSent_ = now;
  // Any reply counts, an error too: the renderer has answered.
  const std::weak_ptr<bool> alive = alive_;
  const int generation = probeGeneration_;
  pipe_.Send("Runtime.evaluate", {{"expression", "0"}, {"silent", true}}, session_,
             [this, alive, generation](DevToolsPipe::Reply) {
               if (!alive.expired() && generation == probeGeneration_) probing_ = false;
             });
  return std::chrono::milliseconds(0);
}

void WebBrowser::TerminateScript() { pipe_.Send("Runtime.terminateExecution", json::object(), session_, nullptr); }

void WebBrowser::OnBrowserEvent(const std::string& method, const json& params) {
  if (method != "Target.targetCreated") {
    return;
  }
  const json& info = params.value("targetInfo", json::object());
  if (info.value("openerId", "") != target_ || info.value("type", "") != "page") {
    return;
  }
  bool cancel = false;
  if (!Raise([&cancel](WebBrowserEvents& events) { events.OnNewWindow2(&cancel); })) return;
  if (cancel) {
    pipe_.Send("Target.closeTarget", {{"targetId", info.value("targetId", "")}}, "", nullptr);
  }
}

std::vector<std::pair<std::string, std::string>> WebBrowser::ParseHeaders(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::string::size_type colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      boost::algorithm::trim(name);
      boost::algorithm::trim(value);
      if (!name.empty()) headers.emplace_back(name, value);
    }
    start = end + 2;
  }
  return headers;
}

bool WebBrowser::Navigate(const std::string& url, long flags, const std::string& headers) {
  return Navigate2(url, flags, std::string(), headers);
}

bool WebBrowser::Navigate2(const std::string& url, long, const std::string& postData, const std::string& headers) {
  PendingRequest pending;
  pending.active = true;
  pending.method = postData.empty() ? "GET" : "POST";
  pending.postData = postData;
  pending.headers = ParseHeaders(headers);
  return StartNavigation(url, std::move(pending));
}

bool WebBrowser::StartNavigation(const std::string& url, PendingRequest pending) {
  if (pipe_.Gone()) {
    return false;
  }
  pending_ = std::move(pending);
  busy_ = true;
  readyState_ = READYSTATE_LOADING;
  navigationFailed_ = false;
  // Asynchronous: the events follow through the loop, never inside here.
  const std::weak_ptr<bool> alive = alive_;
  pipe_.Send("Page.navigate", {{"url", url}}, session_, [this, alive, url](DevToolsPipe::Reply reply) {
    if (!alive.expired()) OnNavigated(url, reply);
  });
  return true;
}

// The browser's answer to Page.navigate: it comes once the navigation has
// committed or ended without a document. A browser that went away fails no
// navigation: its host learns of the end through the pipe's gone handler.
void WebBrowser::OnNavigated(const std::string& url, const DevToolsPipe::Reply& reply) {
  if (reply.error == DevToolsPipe::kGoneError) {
    return;
  }
  const std::string errorText = reply.Ok() ? reply.result.value("errorText", "") : std::string();
  std::string reason = reply.Ok() ? errorText : reply.error;  // else the browser refused the URL itself
  if (reason.empty() || navigationFailed_) {
    return;
  }
  if (reply.Ok() && reply.result.value("isDownload", false)) reason += " (a download)";
  busy_ = false;
  readyState_ = READYSTATE_COMPLETE;
  RaiseNavigateError(url, CodeOf(errorText), reason);
}

void WebBrowser::OnEvent(const std::string& method, const json& params) {
  if (method == "Fetch.requestPaused") {
    OnRequestPaused(params);
  } else if (method == "Fetch.authRequired") {
    // Silent: no credentials are ever asked for; the 401 answer loads.
    pipe_.Send("Fetch.continueWithAuth",
               {{"requestId", params.value("requestId", "")}, {"authChallengeResponse", {{"response", "CancelAuth"}}}},
               session_, nullptr);
  } else if (method == "Network.requestWillBeSent") {
    OnRequestWillBeSent(params);
  } else if (method == "Network.responseReceived") {
    OnResponseReceived(params);
  } else if (method == "Network.loadingFailed") {
    OnLoadingFailed(params);
  } else if (method == "Network.loadingFinished") {
    documentRequests_.erase(params.value("requestId", ""));
  } else if (method == "Page.frameNavigated") {
    OnFrameNavigated(params);
  } else if (method == "Page.lifecycleEvent") {
    OnLifecycleEvent(params);
  } else if (method == "Inspector.targetCrashed") {
    crashed_ = true;
    busy_ = false;
    documentRequests_.clear();
  } else if (method == "Page.javascriptDialogOpening") {
    // Silent: every dialog is answered at once, as if confirmed.
    pipe_.Send("Page.handleJavaScriptDialog", {{"accept", true}, {"promptText", params.value("defaultPrompt", "")}},
               session_, nullptr);
  }
}

// A document request about to be sent: BeforeNavigate2, and the top-level
// request of a Navigate gets its method, body and extra headers (its
// redirects and every other request go out as the browser made them).
void WebBrowser::OnRequestPaused(const json& params) {
  const std::string requestId = params.value("requestId", "");
  if (params.value("resourceType", "") != "Document") {
    // An image or a medium the download control refuses.
    pipe_.Send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "BlockedByClient"}}, session_, nullptr);
    return;
  }
  const json& request = params.value("request", json::object());
  const std::string url = request.value("url", "");
  const bool topLevel = IsTopLevel(params.value("frameId", ""));
  bool cancel = false;
  if (!Raise([&](WebBrowserEvents& events) { events.OnBeforeNavigate2(topLevel, url, &cancel); })) return;
  if (cancel) {
    pipe_.Send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}}, session_, nullptr);
    return;
  }
  json command = {{"requestId", requestId}};
  if (topLevel && pending_.active && !params.contains("redirectedRequestId")) {
    pending_.active = false;
    json headers = json::array();
    const json original = request.value("headers", json::object());
    for (const auto& header : original.items()) {
      headers.push_back({{"name", header.key()}, {"value", header.value()}});
    }
    for (const auto& header : pending_.headers) {
      headers.push_back({{"name", header.first}, {"value", header.second}});
    }
    command["method"] = pending_.method;
    command["headers"] = headers;
    if (!pending_.postData.empty()) command["postData"] = Base64Encode(pending_.postData);
  }
  pipe_.Send("Fetch.continueRequest", command, session_, nullptr);
}

void WebBrowser::OnRequestWillBeSent(const json& params) {
  if (params.value("type", "") == "Document" && IsTopLevel(params.value("frameId", ""))) {
    documentRequests_[params.value("requestId", "")] = params.value("request", json::object()).value("url", "");
  }
}

void WebBrowser::OnResponseReceived(const json& params) {
  if (params.value("type", "") != "Document" || !IsTopLevel(params.value("frameId", ""))) {
    return;
  }
  const json& response = params.value("response", json::object());
  response_.requestId = params.value("requestId", "");
  response_.mimeType = SentMimeType(response);
  const long status = response.value("status", 0L);
  if (status >= 400) {
    const std::string loader = params.value("loaderId", "");
    bool cancel = false;
    if (!RaiseNavigateError(response.value("url", ""), status, "HTTP " + std::to_string(status), &cancel)) return;
    if (cancel) {
      failedLoaders_.insert(loader);  // its page raises no events
      busy_ = false;
      readyState_ = READYSTATE_COMPLETE;
      pipe_.Send("Page.stopLoading", json::object(), session_, nullptr);
    }
  }
}

void WebBrowser::OnLoadingFailed(const json& params) {
  const auto found = documentRequests_.find(params.value("requestId", ""));
  if (found == documentRequests_.end()) {
    return;
  }
  const std::string url = found->second;
  documentRequests_.erase(found);
  if (params.value("canceled", false)) {
    return;
  }
  const std::string errorText = params.value("errorText", "");
  if (errorText == "net::ERR_ABORTED" || navigationFailed_) {
    return;  // replaced by another navigation, cancelled by the logic, or raised already
  }
  busy_ = false;
  readyState_ = READYSTATE_COMPLETE;
  RaiseNavigateError(url, CodeOf(errorText), errorText);
}

bool WebBrowser::Raise(const std::function<void(WebBrowserEvents&)>& event) {
  if (events_ == nullptr) {
    return true;
  }
  const std::weak_ptr<bool> alive = alive_;
  event(*events_);
  return !alive.expired();
}

bool WebBrowser::RaiseNavigateError(const std::string& url, long statusCode, const std::string& reason,
                                    bool* cancel) {
  navigationFailed_ = true;
  navigationError_ = reason;
  bool ignored = false;
  return Raise([&](WebBrowserEvents& events) {
    events.OnNavigateError(true, url, statusCode, cancel != nullptr ? cancel : &ignored);
  });
}

void WebBrowser::OnFrameNavigated(const json& params) {
  const json& frame = params.value("frame", json::object());
  const std::string url = frame.value("url", "") + frame.value("urlFragment", "");
  const std::string loader = frame.value("loaderId", "");
  if (url.rfind(kErrorPagePrefix, 0) == 0) {
    failedLoaders_.insert(loader);  // the browser's own error page
    return;
  }
  if (failedLoaders_.count(loader) != 0) {
    return;
  }
  const std::string id = frame.value("id", "");
  frameUrls_[id] = url;
  const bool topLevel = IsTopLevel(id);
  if (topLevel) {
    location_ = url;
    world_->contextId = 0;  // the new document has a world of its own
    // A probe sent before the commit may wait for it; the new document is
    // probed afresh.
    probing_ = false;
    ++probeGeneration_;
    documentRequests_.erase(loader);  // a document request's id is its loader's
  }
  Raise([&](WebBrowserEvents& events) { events.OnNavigateComplete2(topLevel, url); });
}

void WebBrowser::OnLifecycleEvent(const json& params) {
  if (failedLoaders_.count(params.value("loaderId", "")) != 0) {
    return;
  }
  const std::string frameId = params.value("frameId", "");
  const std::string name = params.value("name", "");
  const bool topLevel = IsTopLevel(frameId);
  if (topLevel && name == "DOMContentLoaded") {
    readyState_ = READYSTATE_INTERACTIVE;
  }
  if (name != "load") {
    return;
  }
  if (topLevel) {
    readyState_ = READYSTATE_COMPLETE;
    busy_ = false;
    if (!Raise([](WebBrowserEvents& events) { events.OnProgressChange(-1, -1); })) return;
    const std::string location = location_;
    Raise([&location](WebBrowserEvents& events) { events.OnDocumentComplete(true, location); });
  } else {
    const std::string url = frameUrls_[frameId];
    Raise([&url](WebBrowserEvents& events) { events.OnDocumentComplete(false, url); });
  }
}

}  // namespace Platform
}  // namespace Kuvo
