// TargetReset: the steps that turn a released control's page into a new
// control's, each sent once the one before is answered.
#include "TargetReset.h"

#include <utility>

#include "WebBrowser.h"

namespace Kuvo {
namespace Platform {

using nlohmann::json;


// The deadline is fixed before the first command, so every step and every wait counts against
// kTimeoutMs.
TargetReset::TargetReset(DevToolsPipe& pipe, PageTarget target)
    : pipe_(pipe),
      targetId_(std::move(target.targetId)),
      sessionId_(std::move(target.sessionId)),
      origins_(std::move(target.origins)),
      storageOrigins_(std::move(target.sessionStorageOrigins)),
      deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs)) {
  leftForBlank_ = target.leftForBlank;
  // A blank loader means the page had already committed the control's about:blank before this
  // object subscribed; recording that commit (and its load) lets CheckBlank finish without waiting
  // for those events.
  if (!target.blankLoader.empty()) {
    committedUrl_ = kBlankUrl;
    committedLoader_ = target.blankLoader;
    if (target.blankLoaded) loaded_.insert(committedLoader_);
  }
  // Subscribed before Start sends anything, so no event caused by the reset's own commands is
  // missed.
  subscription_ = pipe_.Subscribe(sessionId_, [this](const std::string& method, const json& params) {
    OnEvent(method, params);
  });
  Start(target.newDocumentScript);
}

TargetReset::~TargetReset() {
  if (subscription_ != 0) pipe_.Unsubscribe(subscription_);
  // Runs when the reset failed or was never ready as well: only Take keeps the page.
  if (!taken_) pipe_.Send("Target.closeTarget", {{"targetId", targetId_}}, "", nullptr);
}

bool TargetReset::Failed() const {
  // Time counts only until ready: a page that is ready but not yet taken does not fail by waiting.
  return failed_ || pipe_.Gone() || (!ready_ && std::chrono::steady_clock::now() > deadline_);
}

PageTarget TargetReset::Take() {
  // From here on the session's events go to whoever took the page; the destructor then sees
  // subscription_ 0 and taken_, and neither unsubscribes nor closes.
  pipe_.Unsubscribe(subscription_);
  subscription_ = 0;
  taken_ = true;
  PageTarget target;
  target.targetId = targetId_;
  target.sessionId = sessionId_;
  return target;
}

// Service workers first, and bypassed meanwhile: the origins' empty
// documents must come from the reset, not from a worker.
void TargetReset::Start(const std::string& newDocumentScript) {
  // Fetch.enable with the default download control's patterns replaces the old control's, so any
  // blocking patterns it had set are dropped as well.
  Commands commands = {
      {"Network.setBypassServiceWorker", {{"bypass", true}}, sessionId_},
      {"Fetch.enable", WebBrowser::InterceptionParams(WebBrowser::kDefaultDownloadControl), sessionId_},
      {"Emulation.setScriptExecutionDisabled", {{"value", false}}, sessionId_},
      {"Emulation.clearDeviceMetricsOverride", json::object(), sessionId_},
      {"Network.setUserAgentOverride", {{"userAgent", ""}}, sessionId_},
  };
  for (const std::string& origin : origins_) {
    commands.push_back(
        {"Storage.clearDataForOrigin", {{"origin", origin}, {"storageTypes", "service_workers"}}, sessionId_});
  }
  // The script goes whatever the answer: an unknown identifier is gone too.
  if (!newDocumentScript.empty()) {
    // Sent apart from the batch and with no handler, so its failure cannot fail the reset.
    pipe_.Send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", newDocumentScript}}, sessionId_, nullptr);
  }
  SendAll(commands, [this] { ClearNextOrigin(); });
}

void TargetReset::SendAll(const Commands& commands, std::function<void()> next) {
  const std::weak_ptr<bool> alive = alive_;
  pipe_.SendAll(commands, [this, alive, next](DevToolsPipe::Reply reply) {
    // Once failed, later replies are dropped, so no further step is sent; Failed then reports the
    // reset.
    if (alive.expired() || failed_) return;
    if (!reply.Ok()) return Fail();
    next();
  });
}

void TargetReset::Navigate(const std::string& url, std::function<void()> next) {
  navigated_ = true;
  navigatingTo_ = url;
  // Empty until the reply names the new loader, so a load event arriving in between is kept in
  // loaded_ instead of being taken as this navigation's.
  loader_.clear();
  afterLoad_ = std::move(next);
  const std::weak_ptr<bool> alive = alive_;
  pipe_.Send("Page.navigate", {{"url", url}}, sessionId_, [this, alive](DevToolsPipe::Reply reply) {
    if (alive.expired() || failed_) return;
    // A non-empty errorText means the navigation failed even though the command itself was
    // answered.
    if (!reply.Ok() || !reply.result.value("errorText", "").empty()) return Fail();
    loader_ = reply.result.value("loaderId", "");
    // The load may have been reported before the navigation's answer.
    if (loaded_.count(loader_) != 0) OnLoaded(loader_);
  });
}

void TargetReset::ClearNextOrigin() {
  // With the storage origins done, the control's about:blank is awaited only when it left for one
  // and the reset has loaded nothing since; otherwise a fresh one is loaded.
  if (storageOrigins_.empty()) return leftForBlank_ && !navigated_ ? AwaitBlank() : LoadBlank();
  // Origins are taken one at a time in set order and erased before loading, so the chain ends when
  // the set is empty: with {a, b} it loads a/, clears, loads b/, clears, then goes to the blank.
  const std::string origin = *storageOrigins_.begin();
  storageOrigins_.erase(storageOrigins_.begin());
  Navigate(origin + "/", [this] {
    SendAll({{"Runtime.evaluate", {{"expression", "sessionStorage.clear()"}, {"silent", true}}, sessionId_}},
            [this] { ClearNextOrigin(); });
  });
}

void TargetReset::LoadBlank() {
  // Ends any wait, so a later commit or stopped-loading event cannot start a second load.
  awaitingBlank_ = false;
  Navigate(kBlankUrl, [this] { Finish(); });
}

void TargetReset::AwaitBlank() {
  awaitingBlank_ = true;
  CheckBlank();
}

void TargetReset::CheckBlank() {
  if (!awaitingBlank_ || committedUrl_.empty()) return;
  if (committedUrl_ != kBlankUrl) return LoadBlank();
  // Committed but not loaded yet: OnLoaded calls here again when that loader's load event arrives.
  if (loaded_.count(committedLoader_) == 0) return;
  awaitingBlank_ = false;
  Finish();
}

void TargetReset::Finish() {
  // Sent as one batch on the loaded about:blank; ready_ is set only once all three are answered
  // without error.
  SendAll({{"Runtime.evaluate", {{"expression", "window.name = ''"}, {"silent", true}}, sessionId_},
           {"Page.resetNavigationHistory", json::object(), sessionId_},
           {"Network.setBypassServiceWorker", {{"bypass", false}}, sessionId_}},
          [this] { ready_ = true; });
}

void TargetReset::OnEvent(const std::string& method, const json& params) {
  if (method == "Fetch.requestPaused") {
    OnRequestPaused(params);
  } else if (method == "Page.lifecycleEvent") {
    if (params.value("name", "") == "load" && params.value("frameId", "") == targetId_) {
      OnLoaded(params.value("loaderId", ""));
    }
  } else if (method == "Page.frameNavigated") {
    OnFrameNavigated(params);
  } else if (method == "Page.frameStoppedLoading") {
    // The page stopped without the about:blank the control asked for.
    if (awaitingBlank_ && params.value("frameId", "") == targetId_) LoadBlank();
  } else if (method == "Inspector.targetCrashed") {
    Fail();
  } else {
    WebBrowser::AnswerSilently(pipe_, sessionId_, method, params);
  }
}

// Only the reset's own navigation gets through, answered with an empty
// document; whatever the old page still asked for is refused.
void TargetReset::OnRequestPaused(const json& params) {
  const std::string requestId = params.value("requestId", "");
  const std::string url = params.value("request", json::object()).value("url", "");
  // Only a main-frame document request to exactly the URL being loaded matches; navigatingTo_ is
  // cleared when that load ends, so later document requests are refused.
  if (params.value("resourceType", "") == "Document" && params.value("frameId", "") == targetId_ &&
      url == navigatingTo_) {
    pipe_.Send("Fetch.fulfillRequest",
               {{"requestId", requestId},
                {"responseCode", 200},
                {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", "text/html"}}})},
                {"body", ""}},
               sessionId_, nullptr);
    return;
  }
  pipe_.Send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}}, sessionId_, nullptr);
}

void TargetReset::OnFrameNavigated(const json& params) {
  const json& frame = params.value("frame", json::object());
  if (frame.value("id", "") != targetId_) return;
  committedUrl_ = frame.value("url", "");
  committedLoader_ = frame.value("loaderId", "");
  CheckBlank();
}

// A load of another loader, or one reported before the Page.navigate reply named its loader, is
// remembered and may end a wait for the blank.
void TargetReset::OnLoaded(const std::string& loaderId) {
  if (loader_.empty() || loaderId != loader_) {
    loaded_.insert(loaderId);
    CheckBlank();
    return;
  }
  // The loaded set is emptied at each navigation's end, so loaders of earlier documents cannot
  // match the next one.
  loaded_.clear();
  loader_.clear();
  navigatingTo_.clear();
  // Moved out before it runs, since it may start the next Navigate, which sets afterLoad_ anew.
  std::function<void()> next = std::move(afterLoad_);
  afterLoad_ = nullptr;
  if (next) next();
}

void TargetReset::Fail() { failed_ = true; }

}  // namespace Platform
}  // namespace Kuvo
