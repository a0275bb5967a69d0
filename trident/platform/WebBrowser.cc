// WebBrowser: the control's page (made at once or ahead, set up, closed),
// its properties and calls, and the browser's questions it answers itself;
// its navigations are followed by NavigationTracker.
#include "WebBrowser.h"

#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>

#include "Base64.h"
#include "DevToolsPipe.h"
#include "MessageLoop.h"
#include "NavigationTracker.h"

namespace Kuvo {
namespace Platform {


using nlohmann::json;

// Builds the page synchronously: each Call waits for its reply, and a failure closes whatever was
// made and throws, so no half-made control is returned.
WebBrowser::WebBrowser(DevToolsPipe& pipe, WebBrowserEvents* events)
    : pipe_(pipe), navigation_(new NavigationTracker(pipe, world_, [this] { OnCommit(); })) {
  navigation_->SetEvents(events);
  std::string error;
  const auto target = pipe_.Call("Target.createTarget", {{"url", "about:blank"}}, "", kTimeoutMs, &error);
  if (!target) {
    throw std::runtime_error("WebBrowser: no page: " + error);
  }
  target_ = target->value("targetId", "");
  const auto attached =
      pipe_.Call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}, "", kTimeoutMs, &error);
  if (!attached) {
    // The page exists but cannot be used; it is closed here so that it does not outlive the failed
    // constructor.
    pipe_.Send("Target.closeTarget", {{"targetId", target_}}, "", nullptr);
    throw std::runtime_error("WebBrowser: cannot attach to the page: " + error);
  }
  session_ = attached->value("sessionId", "");
  world_->frameId = target_;  // a page's main frame has its target's id
  navigation_->Attach(session_, target_);
  // Subscribed before the setup commands, so the events they enable reach the tracker from the
  // start.
  Subscribe();
  // Sent together: each domain's commands run in order on the browser's
  // side, and the control waits once for all of them.
  if (!pipe_.CallAll(SetupCommands(), kTimeoutMs, &error)) {
    // Both subscriptions are dropped before the throw, because no destructor runs for an object
    // whose constructor throws.
    pipe_.Unsubscribe(subscription_);
    pipe_.Unsubscribe(browserSubscription_);
    pipe_.Send("Target.closeTarget", {{"targetId", target_}}, "", nullptr);
    throw std::runtime_error("WebBrowser: the page cannot be set up: " + error);
  }
  // The control starts on about:blank, as the platform's does: its load
  // events come now (as the browser reports the page's state), not after
  // the first Navigate.
  MessageLoop::Current().RunUntil([this] { return navigation_->ReadyState() == READYSTATE_COMPLETE; },
                                  kInitialPageTimeoutMs);
}

// Sends nothing yet: MakeAhead does that. readyBy_ allows as long as the synchronous constructor's
// two waits together.
WebBrowser::WebBrowser(DevToolsPipe& pipe, Ahead)
    : pipe_(pipe), navigation_(new NavigationTracker(pipe, world_, [this] { OnCommit(); })), setUp_(false) {
  readyBy_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs + kInitialPageTimeoutMs);
}

// Returns at once; the page is made and set up from the replies (OnTargetMade, then OnAttached),
// and the caller polls Ready and Failed.
std::unique_ptr<WebBrowser> WebBrowser::MakeAhead(DevToolsPipe& pipe) {
  std::unique_ptr<WebBrowser> control(new WebBrowser(pipe, Ahead()));
  WebBrowser* self = control.get();
  const std::weak_ptr<bool> alive = self->alive_;
  // self points into the returned object; the weak alive_ makes a reply arriving after the caller
  // dropped the control do nothing.
  pipe.Send("Target.createTarget", {{"url", "about:blank"}}, "", [self, alive](DevToolsPipe::Reply reply) {
    if (!alive.expired()) self->OnTargetMade(reply);
  });
  return control;
}

// Takes over a page already attached and resting on a loaded about:blank (as TargetReset's Take
// hands it out), so it sends no command and waits for nothing.
WebBrowser::WebBrowser(DevToolsPipe& pipe, const PageTarget& target)
    : pipe_(pipe),
      target_(target.targetId),
      session_(target.sessionId),
      navigation_(new NavigationTracker(pipe, world_, [this] { OnCommit(); })) {
  world_->frameId = target_;
  navigation_->Attach(session_, target_);
  // Without this the ready state would stay uninitialized, since that about:blank loaded before
  // this control subscribed.
  navigation_->OnBlankLoaded();
  Subscribe();
}

void WebBrowser::OnTargetMade(const DevToolsPipe::Reply& reply) {
  // A failure only sets failed_; the owner learns of it through Failed, and target_ stays empty
  // when no page was made.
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
  world_->frameId = target_;
  navigation_->Attach(session_, target_);
  Subscribe();
  const std::weak_ptr<bool> alive = alive_;
  // The same commands as the synchronous constructor, answered with one reply; setUp_ together
  // with a complete ready state makes Ready true.
  pipe_.SendAll(SetupCommands(), [this, alive](DevToolsPipe::Reply done) {
    if (alive.expired()) return;
    if (done.Ok()) {
      setUp_ = true;
    } else {
      failed_ = true;
    }
  });
}

void WebBrowser::SetEvents(WebBrowserEvents* events) { navigation_->SetEvents(events); }

bool WebBrowser::Busy() const { return navigation_->Busy(); }

WebBrowser::ReadyState WebBrowser::GetReadyState() const { return navigation_->ReadyState(); }

const std::string& WebBrowser::LocationURL() const { return navigation_->Location(); }

const std::string& WebBrowser::NavigationError() const { return navigation_->NavigationError(); }

const std::string& WebBrowser::ResponseMimeType() const { return navigation_->ResponseMimeType(); }

int WebBrowser::ResponseStatus() const { return navigation_->ResponseStatus(); }

// A control made ahead becomes ready only once it is set up and its about:blank has loaded.
bool WebBrowser::Ready() const { return setUp_ && navigation_->ReadyState() == READYSTATE_COMPLETE; }

bool WebBrowser::Failed() const {
  // readyBy_ bounds only the wait for Ready; once ready, time alone no longer fails the control.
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
  // Commands with an empty session go to the browser itself and the rest to the page; Fetch.enable
  // uses the download control as it stands, without the blocking patterns.
  return {
      {"Target.setDiscoverTargets", {{"discover", true}}, ""},
      {"Browser.setDownloadBehavior", {{"behavior", "deny"}}, ""},
      {"Page.enable", json::object(), session_},
      {"Inspector.enable", json::object(), session_},
      {"Page.setLifecycleEventsEnabled", {{"enabled", true}}, session_},
      {"Network.enable", json::object(), session_},
      {"Network.setCacheDisabled", {{"cacheDisabled", true}}, session_},
      // Reports the page's session storage writes, for the reset's sake.
      {"DOMStorage.enable", json::object(), session_},
      {"Fetch.enable", InterceptionParams(downloadControl_), session_},
  };
}

WebBrowser::~WebBrowser() {
  // A subscription of 0 means none was made, as for a control made ahead and dropped before it
  // attached.
  if (subscription_ != 0) pipe_.Unsubscribe(subscription_);
  if (browserSubscription_ != 0) pipe_.Unsubscribe(browserSubscription_);
  // A control made ahead and dropped before its page was made leaves that
  // page to the browser, which ends with the host.
  if (target_.empty()) return;
  // The page goes to the recycler only when it was set up and is still usable; a crashed or failed
  // page, or one whose pipe is gone, is closed below instead.
  if (recycler_ && setUp_ && !failed_ && !crashed_ && !pipe_.Gone()) {
    PageTarget released;
    released.targetId = target_;
    released.sessionId = session_;
    released.newDocumentScript = newDocumentScript_;
    released.origins = navigation_->Origins();
    released.sessionStorageOrigins = sessionStorageOrigins_;
    // leftForBlank follows the last Start; the loader is passed only when about:blank is also the
    // committed location, and counts as loaded only with a complete ready state. E.g. a Navigate
    // to about:blank not yet committed gives leftForBlank true and an empty blankLoader, so the
    // reset waits for that commit.
    released.leftForBlank = navigation_->Requested() == kBlankUrl;
    if (released.leftForBlank && navigation_->Location() == kBlankUrl) {
      released.blankLoader = navigation_->CommittedLoader();
      released.blankLoaded = !released.blankLoader.empty() && navigation_->ReadyState() == READYSTATE_COMPLETE;
    }
    recycler_(std::move(released));
    return;
  }
  pipe_.Send("Target.closeTarget", {{"targetId", target_}}, "", nullptr);
}

// Document requests are paused before they go out (BeforeNavigate2, the
// top-level request's method, body and headers); images and media are
// paused to be refused when the download control says so; authentication
// challenges are paused to be refused; so are the requests the blocking
// names.
json WebBrowser::InterceptionParams(unsigned long downloadControl, const Blocking& blocking) {
  // The document pattern comes first whatever the flags or blocking: every document request is
  // paused.
  json patterns = json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}});
  // A cleared flag means the type is refused: images are paused when DLCTL_DLIMAGES is off, media
  // when either the video or the background-sound flag is off.
  if ((downloadControl & DLCTL_DLIMAGES) == 0) {
    patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Image"}, {"requestStage", "Request"}});
  }
  if ((downloadControl & DLCTL_VIDEOS) == 0 || (downloadControl & DLCTL_BGSOUNDS) == 0) {
    patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Media"}, {"requestStage", "Request"}});
  }
  for (const std::string& type : blocking.resourceTypes) {
    patterns.push_back({{"urlPattern", "*"}, {"resourceType", type}, {"requestStage", "Request"}});
  }
  // A pattern without a resource type pauses requests of every type.
  if (blocking.everyRequest) patterns.push_back({{"urlPattern", "*"}, {"requestStage", "Request"}});
  for (const std::string& pattern : blocking.urlPatterns) {
    patterns.push_back({{"urlPattern", pattern}, {"requestStage", "Request"}});
  }
  // handleAuthRequests makes challenges arrive as Fetch.authRequired, which AnswerSilently
  // cancels.
  return {{"patterns", patterns}, {"handleAuthRequests", true}};
}

bool WebBrowser::SetDownloadControl(unsigned long flags) {
  downloadControl_ = flags;
  // Both commands are awaited together; the answer is false when either fails or time runs out,
  // while downloadControl_ keeps the new flags in every case.
  return pipe_.CallAll({{"Emulation.setScriptExecutionDisabled", {{"value", (flags & DLCTL_NO_SCRIPTS) != 0}}, session_},
                        {"Fetch.enable", InterceptionParams(downloadControl_, blocking_), session_}},
                       kTimeoutMs);
}

bool WebBrowser::SetBlocking(Blocking blocking) {
  blocking_ = std::move(blocking);
  // Replaces the whole pattern list, keeping the current download control's types beside the
  // blocked ones.
  return pipe_.Call("Fetch.enable", InterceptionParams(downloadControl_, blocking_), session_, kTimeoutMs).has_value();
}

bool WebBrowser::OnAmbientPropertyChange(long dispId) {
  if (dispId != DISPID_AMBIENT_DLCONTROL) {
    return true;
  }
  long flags = static_cast<long>(kDefaultDownloadControl);
  // With no ambient object, or when it cannot answer, the default download control applies.
  if (ambient_ && ambient_->Invoke(dispId, &flags) != S_OK) {
    flags = static_cast<long>(kDefaultDownloadControl);
  }
  // The long is read back as its low 32 bits, so a negative value from the host keeps its flag
  // bits.
  return SetDownloadControl(static_cast<unsigned long>(flags) & 0xffffffffu);
}

bool WebBrowser::SetNewDocumentScript(const std::string& javascript) {
  // At most one script is kept: the previous one is removed first, without waiting for the answer.
  if (!newDocumentScript_.empty()) {
    pipe_.Send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", newDocumentScript_}}, session_, nullptr);
    newDocumentScript_.clear();
  }
  // The guard keeps the script out of frames and out of about:blank documents, such as the blank a
  // control starts on or is reset to.
  const std::string guarded = "if (window === window.top && location.href !== 'about:blank') {\n" + javascript + "\n}";
  const auto added =
      pipe_.Call("Page.addScriptToEvaluateOnNewDocument", {{"source", guarded}}, session_, kTimeoutMs);
  // On failure no script is active: the old one was already removed and newDocumentScript_ stays
  // empty.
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

void WebBrowser::SetUserAgent(const std::string& agent) {
  pipe_.Send("Network.setUserAgentOverride", {{"userAgent", agent}}, session_, nullptr);
}

Document WebBrowser::GetDocument(int timeoutMs) const { return Document(pipe_, session_, timeoutMs, world_); }

std::optional<std::string> WebBrowser::ResponseBody(int timeoutMs) {
  const std::string& requestId = navigation_->ResponseRequestId();
  // Empty before the first top-level answer: there is no body to ask for.
  if (requestId.empty()) {
    return std::nullopt;
  }
  const auto reply = pipe_.Call("Network.getResponseBody", {{"requestId", requestId}}, session_, timeoutMs);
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
  // Answers how long the current probe has waited for its reply: max once the renderer crashed, 0
  // when a new probe is sent or the pipe is gone. E.g. first call sends and gives 0, calls before
  // the reply give the time elapsed, the next call after it sends again.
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
  // The generation ties the reply to the document it was sent to; OnCommit bumps it, so a late
  // reply to an earlier probe cannot clear probing_ for a newer one.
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
  // Only page targets opened by this control's page count; any other target of the browser is
  // ignored.
  if (info.value("openerId", "") != target_ || info.value("type", "") != "page") {
    return;
  }
  bool cancel = false;
  // cancel starts false, so a handler that leaves it alone lets the new window stay.
  if (!navigation_->Raise([&cancel](WebBrowserEvents& events) { events.OnNewWindow2(&cancel); })) return;
  if (cancel) {
    pipe_.Send("Target.closeTarget", {{"targetId", info.value("targetId", "")}}, "", nullptr);
  }
}

std::vector<std::pair<std::string, std::string>> WebBrowser::ParseHeaders(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string::size_type start = 0;
  // Lines are split on CRLF; a line without a colon or with an empty name is dropped, and a value
  // may hold colons. E.g. "A: 1\r\nbad\r\nB:x:y" gives (A, 1) and (B, x:y).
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
    // Stepping past the CRLF also ends the loop after the last line, where end is the text's size.
    start = end + 2;
  }
  return headers;
}

bool WebBrowser::Navigate(const std::string& url, long flags, const std::string& headers) {
  return Navigate2(url, flags, std::string(), headers);
}

bool WebBrowser::Navigate2(const std::string& url, long, const std::string& postData, const std::string& headers) {
  NavigationTracker::Request request;
  request.active = true;
  // The method depends only on the body: any non-empty body makes a POST, so Navigate always sends
  // a GET.
  request.method = postData.empty() ? "GET" : "POST";
  request.postData = postData;
  request.headers = ParseHeaders(headers);
  return navigation_->Start(url, std::move(request));
}

void WebBrowser::OnEvent(const std::string& method, const json& params) {
  // Every session event reaches the network tracker first, whatever is done with it next.
  network_.OnEvent(method, params);
  if (method == "Fetch.requestPaused") {
    OnRequestPaused(params);
  } else if (method == "Inspector.targetCrashed") {
    // crashed_ also keeps the destructor from handing the page to the recycler.
    crashed_ = true;
    navigation_->OnCrashed();
  } else if (method == "DOMStorage.domStorageItemAdded") {
    NoteSessionStorage(params.value("storageId", json::object()));
  } else if (!AnswerSilently(pipe_, session_, method, params)) {
    navigation_->OnEvent(method, params);
  }
}

// A storage id names its origin, or a storage key that starts with it
// ("https://a.example/", "https://a.example/^0https://b.example").
void WebBrowser::NoteSessionStorage(const json& storageId) {
  // Local storage is ignored, as is a storage id that lacks the flag, since the default reads
  // true.
  if (!storageId.is_object() || storageId.value("isLocalStorage", true)) return;
  std::string origin = storageId.value("securityOrigin", "");
  if (origin.empty()) {
    origin = storageId.value("storageKey", "");
    origin = origin.substr(0, origin.find('^'));
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
  }
  if (IsWebOrigin(origin)) sessionStorageOrigins_.insert(origin);
}

void WebBrowser::OnRequestPaused(const json& params) {
  const std::string type = params.value("resourceType", "");
  const std::string url = params.value(nlohmann::json::json_pointer("/request/url"), std::string());
  const std::string requestId = params.value("requestId", "");
  // Refusal is checked before the document case, so a blocking that names documents aborts them
  // before BeforeNavigate2 is raised.
  if (RefusedByDownloadControl(type) || (blocking_.blocks && blocking_.blocks(url, type))) {
    pipe_.Send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "BlockedByClient"}}, session_, nullptr);
  } else if (type == "Document") {
    navigation_->OnDocumentRequestPaused(params);
  } else {
    // A request paused only because a blocking pattern matched it, but let through by blocks, goes
    // on unchanged.
    pipe_.Send("Fetch.continueRequest", {{"requestId", requestId}}, session_, nullptr);
  }
}

// The types InterceptionParams pauses for the download control.
bool WebBrowser::RefusedByDownloadControl(const std::string& resourceType) const {
  // Must match InterceptionParams: a type paused there for the download control is refused here,
  // and one not paused there is not refused.
  if (resourceType == "Image") return (downloadControl_ & DLCTL_DLIMAGES) == 0;
  if (resourceType == "Media") return (downloadControl_ & DLCTL_VIDEOS) == 0 || (downloadControl_ & DLCTL_BGSOUNDS) == 0;
  return false;
}

bool WebBrowser::AnswerSilently(DevToolsPipe& pipe, const std::string& sessionId, const std::string& method,
                                const json& params) {
  if (method == "Fetch.authRequired") {
    // No credentials are ever asked for; the 401 answer loads.
    pipe.Send("Fetch.continueWithAuth",
              {{"requestId", params.value("requestId", "")}, {"authChallengeResponse", {{"response", "CancelAuth"}}}},
              sessionId, nullptr);
    return true;
  }
  if (method == "Page.javascriptDialogOpening") {
    // Every dialog is answered at once, as if confirmed.
    pipe.Send("Page.handleJavaScriptDialog", {{"accept", true}, {"promptText", params.value("defaultPrompt", "")}},
              sessionId, nullptr);
    return true;
  }
  return false;
}

void WebBrowser::OnCommit() {
  // A probe sent before the commit may wait for it; the new document is
  // probed afresh.
  probing_ = false;
  ++probeGeneration_;
}

}  // namespace Platform
}  // namespace Kuvo
