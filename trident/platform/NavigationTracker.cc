// NavigationTracker: the navigation events of the page's session turned
// into the control's state and events.
#include "NavigationTracker.h"

#include <algorithm>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "Base64.h"
#include "PageTarget.h"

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

NavigationTracker::NavigationTracker(DevToolsPipe& pipe, std::shared_ptr<Document::World> world,
                                     std::function<void()> onCommit)
    : pipe_(pipe), world_(std::move(world)), onCommit_(std::move(onCommit)) {}

void NavigationTracker::Attach(const std::string& sessionId, const std::string& mainFrame) {
  session_ = sessionId;
  mainFrame_ = mainFrame;
}

bool NavigationTracker::Start(const std::string& url, Request request) {
  if (pipe_.Gone()) {
    return false;
  }
  pending_ = std::move(request);
  requested_ = url;
  committedLoader_.clear();
  busy_ = true;
  readyState_ = WebBrowser::READYSTATE_LOADING;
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
void NavigationTracker::OnNavigated(const std::string& url, const DevToolsPipe::Reply& reply) {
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
  readyState_ = WebBrowser::READYSTATE_COMPLETE;
  RaiseNavigateError(url, CodeOf(errorText), reason);
}

void NavigationTracker::OnEvent(const std::string& method, const json& params) {
  if (method == "Network.requestWillBeSent") {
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
  }
}

void NavigationTracker::OnCrashed() {
  busy_ = false;
  documentRequests_.clear();
}

// A document request about to be sent: BeforeNavigate2, and the top-level
// request of a Navigate gets its method, body and extra headers (its
// redirects and every other request go out as the browser made them).
void NavigationTracker::OnDocumentRequestPaused(const json& params) {
  const std::string requestId = params.value("requestId", "");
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
    // A header of the Navigate replaces any of the same name before it.
    for (const auto& header : pending_.headers) {
      const auto same = [&header](const json& earlier) {
        return boost::algorithm::iequals(earlier.value("name", ""), header.first);
      };
      headers.erase(std::remove_if(headers.begin(), headers.end(), same), headers.end());
      headers.push_back({{"name", header.first}, {"value", header.second}});
    }
    command["method"] = pending_.method;
    command["headers"] = headers;
    if (!pending_.postData.empty()) command["postData"] = Base64Encode(pending_.postData);
  }
  pipe_.Send("Fetch.continueRequest", command, session_, nullptr);
}

void NavigationTracker::OnRequestWillBeSent(const json& params) {
  if (params.value("type", "") == "Document" && IsTopLevel(params.value("frameId", ""))) {
    documentRequests_[params.value("requestId", "")] = params.value("request", json::object()).value("url", "");
  }
}

void NavigationTracker::OnResponseReceived(const json& params) {
  if (params.value("type", "") != "Document" || !IsTopLevel(params.value("frameId", ""))) {
    return;
  }
  const json& response = params.value("response", json::object());
  response_.requestId = params.value("requestId", "");
  response_.mimeType = SentMimeType(response);
  const long status = response.value("status", 0L);
  response_.status = static_cast<int>(status);
  if (status >= 400) {
    const std::string loader = params.value("loaderId", "");
    bool cancel = false;
    if (!RaiseNavigateError(response.value("url", ""), status, "HTTP " + std::to_string(status), &cancel)) return;
    if (cancel) {
      failedLoaders_.insert(loader);  // its page raises no events
      busy_ = false;
      readyState_ = WebBrowser::READYSTATE_COMPLETE;
      pipe_.Send("Page.stopLoading", json::object(), session_, nullptr);
    }
  }
}

void NavigationTracker::OnLoadingFailed(const json& params) {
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
  readyState_ = WebBrowser::READYSTATE_COMPLETE;
  RaiseNavigateError(url, CodeOf(errorText), errorText);
}

bool NavigationTracker::Raise(const std::function<void(WebBrowserEvents&)>& event) {
  if (events_ == nullptr) {
    return true;
  }
  const std::weak_ptr<bool> alive = alive_;
  event(*events_);
  return !alive.expired();
}

bool NavigationTracker::RaiseNavigateError(const std::string& url, long statusCode, const std::string& reason,
                                           bool* cancel) {
  navigationFailed_ = true;
  navigationError_ = reason;
  bool ignored = false;
  return Raise([&](WebBrowserEvents& events) {
    events.OnNavigateError(true, url, statusCode, cancel != nullptr ? cancel : &ignored);
  });
}

void NavigationTracker::OnFrameNavigated(const json& params) {
  const json& frame = params.value("frame", json::object());
  const std::string url = frame.value("url", "") + frame.value("urlFragment", "");
  const std::string loader = frame.value("loaderId", "");
  if (url.rfind(kErrorPagePrefix, 0) == 0) {
    failedLoaders_.insert(loader);  // the browser's own error page
    return;
  }
  // A document that raises no events may still have run its scripts.
  const std::string origin = frame.value("securityOrigin", "");
  if (IsWebOrigin(origin)) origins_.insert(origin);
  if (failedLoaders_.count(loader) != 0) {
    return;
  }
  const std::string id = frame.value("id", "");
  frameUrls_[id] = url;
  const bool topLevel = IsTopLevel(id);
  if (topLevel) {
    location_ = url;
    committedLoader_ = loader;
    world_->contextId = 0;  // the new document has a world of its own
    onCommit_();
    documentRequests_.erase(loader);  // a document request's id is its loader's
  }
  Raise([&](WebBrowserEvents& events) { events.OnNavigateComplete2(topLevel, url); });
}

void NavigationTracker::OnLifecycleEvent(const json& params) {
  if (failedLoaders_.count(params.value("loaderId", "")) != 0) {
    return;
  }
  const std::string frameId = params.value("frameId", "");
  const std::string name = params.value("name", "");
  const bool topLevel = IsTopLevel(frameId);
  if (topLevel && name == "DOMContentLoaded") {
    readyState_ = WebBrowser::READYSTATE_INTERACTIVE;
  }
  if (name != "load") {
    return;
  }
  if (topLevel) {
    readyState_ = WebBrowser::READYSTATE_COMPLETE;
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
