// TargetReset: the steps that turn a released control's page into a new
// control's, each sent once the one before is answered.
#include "TargetReset.h"

#include <utility>

#include "WebBrowser.h"

namespace Kuvo {
namespace Platform {

using nlohmann::json;

TargetReset::TargetReset(DevToolsPipe& pipe, PageTarget target)
    : pipe_(pipe),
      targetId_(std::move(target.targetId)),
      sessionId_(std::move(target.sessionId)),
      origins_(std::move(target.origins)),
      deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs)) {
  subscription_ = pipe_.Subscribe(sessionId_, [this](const std::string& method, const json& params) {
    OnEvent(method, params);
  });
  Start(target.newDocumentScript);
}

TargetReset::~TargetReset() {
  if (subscription_ != 0) pipe_.Unsubscribe(subscription_);
  if (!taken_) pipe_.Send("Target.closeTarget", {{"targetId", targetId_}}, "", nullptr);
}

bool TargetReset::Failed() const {
  return failed_ || pipe_.Gone() || (!ready_ && std::chrono::steady_clock::now() > deadline_);
}

PageTarget TargetReset::Take() {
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
  Commands commands = {
      {"Network.setBypassServiceWorker", {{"bypass", true}}, sessionId_},
      {"Fetch.enable", WebBrowser::InterceptionParams(WebBrowser::kDefaultDownloadControl), sessionId_},
      {"Emulation.setScriptExecutionDisabled", {{"value", false}}, sessionId_},
      {"Emulation.clearDeviceMetricsOverride", json::object(), sessionId_},
  };
  for (const std::string& origin : origins_) {
    commands.push_back(
        {"Storage.clearDataForOrigin", {{"origin", origin}, {"storageTypes", "service_workers"}}, sessionId_});
  }
  // The script goes whatever the answer: an unknown identifier is gone too.
  if (!newDocumentScript.empty()) {
    pipe_.Send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", newDocumentScript}}, sessionId_, nullptr);
  }
  SendAll(commands, [this] { ClearNextOrigin(); });
}

void TargetReset::SendAll(const Commands& commands, std::function<void()> next) {
  const std::weak_ptr<bool> alive = alive_;
  pipe_.SendAll(commands, [this, alive, next](DevToolsPipe::Reply reply) {
    if (alive.expired() || failed_) return;
    if (!reply.Ok()) return Fail();
    next();
  });
}

void TargetReset::Navigate(const std::string& url, std::function<void()> next) {
  navigatingTo_ = url;
  loader_.clear();
  afterLoad_ = std::move(next);
  const std::weak_ptr<bool> alive = alive_;
  pipe_.Send("Page.navigate", {{"url", url}}, sessionId_, [this, alive](DevToolsPipe::Reply reply) {
    if (alive.expired() || failed_) return;
    if (!reply.Ok() || !reply.result.value("errorText", "").empty()) return Fail();
    loader_ = reply.result.value("loaderId", "");
    // The load may have been reported before the navigation's answer.
    if (loaded_.count(loader_) != 0) OnLoaded(loader_);
  });
}

void TargetReset::ClearNextOrigin() {
  if (origins_.empty()) return LoadBlank();
  const std::string origin = *origins_.begin();
  origins_.erase(origins_.begin());
  Navigate(origin + "/", [this] {
    SendAll({{"Runtime.evaluate", {{"expression", "sessionStorage.clear()"}, {"silent", true}}, sessionId_}},
            [this] { ClearNextOrigin(); });
  });
}

void TargetReset::LoadBlank() {
  Navigate("about:blank", [this] {
    SendAll({{"Runtime.evaluate", {{"expression", "window.name = ''"}, {"silent", true}}, sessionId_},
             {"Page.resetNavigationHistory", json::object(), sessionId_},
             {"Network.setBypassServiceWorker", {{"bypass", false}}, sessionId_}},
            [this] { ready_ = true; });
  });
}

void TargetReset::OnEvent(const std::string& method, const json& params) {
  if (method == "Fetch.requestPaused") {
    OnRequestPaused(params);
  } else if (method == "Page.lifecycleEvent") {
    if (params.value("name", "") == "load" && params.value("frameId", "") == targetId_) {
      OnLoaded(params.value("loaderId", ""));
    }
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

void TargetReset::OnLoaded(const std::string& loaderId) {
  if (loader_.empty() || loaderId != loader_) {
    loaded_.insert(loaderId);
    return;
  }
  loaded_.clear();
  loader_.clear();
  navigatingTo_.clear();
  std::function<void()> next = std::move(afterLoad_);
  afterLoad_ = nullptr;
  if (next) next();
}

void TargetReset::Fail() { failed_ = true; }

}  // namespace Platform
}  // namespace Kuvo
