// Kuvo::Platform::TargetReset: brings the page of a released browser
// control back to the state of a new control, so that the host can hand the
// page out again instead of opening a new one (and a new renderer) for
// every request. Cookies, local storage and the HTTP cache stay: they are
// the process's, shared by all its controls. What was the control's goes:
//   - the session storage of every origin the page wrote it for: each
//     such origin is loaded once more as an empty document that the reset
//     answers itself (no request leaves the browser) and its storage is
//     cleared there; and the service workers of every origin it committed;
//   - scripts added for new documents, emulation (device metrics, scripts
//     switched off, user agent) and the download control's interception
//     patterns;
//   - the document with its timers, pending navigations, open dialogs and
//     requests paused for the old control (refused): the page ends on a
//     loaded about:blank, window.name empty, with a history of that one
//     entry. A control that left for about:blank (as the host's frames do
//     when they end) has its about:blank waited for, not loaded anew; any
//     other commit, or the page stopping without it, loads one.
// Each step is sent once the one before is answered. The reset fails when a
// step fails, the renderer crashes, or it has not ended within kTimeoutMs
// (a page whose script never yields); a failed or untaken page is closed
// with this object.
//
// Main thread only. The reset handles its session's events until Take or
// its end; destroy it before the pipe.
#ifndef KUVO_PLATFORM_TARGETRESET_H
#define KUVO_PLATFORM_TARGETRESET_H

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DevToolsPipe.h"
#include "PageTarget.h"

namespace Kuvo {
namespace Platform {

class TargetReset {
 public:
  static constexpr int kTimeoutMs = 5000;

  // Starts at once with the page of `target` (on its session).
  TargetReset(DevToolsPipe& pipe, PageTarget target);
  // Closes the page unless it was taken.
  ~TargetReset();

  TargetReset(const TargetReset&) = delete;
  TargetReset& operator=(const TargetReset&) = delete;

  // The page is back to a new control's state (and not taken yet).
  bool Ready() const { return ready_ && !taken_; }
  bool Failed() const;
  // Once Ready: the page and its session, now the caller's; it carries
  // nothing of the old control.
  PageTarget Take();

 private:
  using Commands = std::vector<DevToolsPipe::Command>;

  void Start(const std::string& newDocumentScript);
  // Sends `commands` together and runs `next` once every one is answered;
  // a failure fails the reset.
  void SendAll(const Commands& commands, std::function<void()> next);
  // Loads `url` and runs `next` once its document has loaded.
  void Navigate(const std::string& url, std::function<void()> next);
  void ClearNextOrigin();
  void LoadBlank();
  // Waits for the about:blank the control left for.
  void AwaitBlank();
  void CheckBlank();
  // The last steps, on a loaded about:blank.
  void Finish();
  void OnEvent(const std::string& method, const nlohmann::json& params);
  void OnRequestPaused(const nlohmann::json& params);
  void OnFrameNavigated(const nlohmann::json& params);
  void OnLoaded(const std::string& loaderId);
  void Fail();

  DevToolsPipe& pipe_;
  const std::string targetId_;
  const std::string sessionId_;
  std::set<std::string> origins_;  // whose service workers go
  std::set<std::string> storageOrigins_;  // whose session storage is still to clear
  const std::chrono::steady_clock::time_point deadline_;
  int subscription_ = 0;
  // Expires with this object: replies check it on their way back.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // The navigation under way: its URL (the only document request let
  // through, answered here with an empty page unless it is about:blank),
  // its loader once the browser named it, and loaders already loaded.
  std::string navigatingTo_;
  std::string loader_;
  std::set<std::string> loaded_;
  std::function<void()> afterLoad_;
  bool navigated_ = false;

  // The about:blank the control left for: whether it is awaited, and the
  // last top-level commit (URL and loader) the reset knows of.
  bool leftForBlank_ = false;
  bool awaitingBlank_ = false;
  std::string committedUrl_;
  std::string committedLoader_;

  bool ready_ = false;
  bool failed_ = false;
  bool taken_ = false;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
