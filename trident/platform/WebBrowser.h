// Kuvo::Platform::WebBrowser: the browser control of one host window, a
// page target of the process's Chromium. It offers what the engine logic
// uses of the platform's control: Navigate/Navigate2 (flags, post bytes and
// extra header lines that reach the top-level document request only), the
// properties Silent, Busy, ReadyState and LocationURL, the session of its
// page for the document calls, and the control's events
// (WebBrowserEvents), raised on the main thread as the page loads:
//   BeforeNavigate2    for each document request (top level and frames),
//                      before it is sent; cancel aborts it;
//   NavigateComplete2  when a document is committed;
//   ProgressChange     -1 once the top-level load has ended (just before its
//                      DocumentComplete);
//   DocumentComplete   when a document and its sub-resources have loaded;
//   NewWindow2         when the page opens a window that the browser's
//                      pop-up blocker lets through; cancel closes it at
//                      once;
//   NavigateError      for a top-level document answered with an HTTP status
//                      of 400 or above (the status), or failed without an
//                      answer (kNameNotResolved, kConnectionRefused,
//                      kDownloadFailure), at most once per Navigate; also
//                      (kDownloadFailure) for a Navigate that the browser
//                      ends without a document: a download, a javascript:
//                      URL, an answer without content. NavigationError()
//                      then tells the browser's reason. cancel keeps the
//                      browser's error page away.
// The browser's own error pages never raise events. Silent mode is always
// on: script dialogs are answered at once, authentication challenges are
// refused (the 401 answer loads), downloads are refused, and certificate
// errors fail the load.
//
// Download control (SetDownloadControl, the DLCTL_ flag word): images load
// only with DLCTL_DLIMAGES, media (audio and video alike) only with both
// DLCTL_VIDEOS and DLCTL_BGSOUNDS, scripts run unless DLCTL_NO_SCRIPTS;
// Java and plug-ins never run in this engine. It applies to the loads that
// start after it.
//
// The navigation state and its events are kept by the control's
// NavigationTracker; the control itself sets up and closes its page,
// answers dialogs and authentication challenges, refuses the images and
// media its download control excludes, and offers the calls above.
//
// Main thread only. Events run inside the message loop's handlers (or a
// synchronous call that pumps it), never inside Navigate. A handler may
// destroy the control that raised its event (as a host releases a control
// from inside its events); the control then touches nothing of itself on
// the way back.
#ifndef KUVO_PLATFORM_WEBBROWSER_H
#define KUVO_PLATFORM_WEBBROWSER_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "DevToolsPipe.h"
#include "Dispatch.h"
#include "Document.h"
#include "NetworkActivity.h"
#include "PageTarget.h"
#include "WebBrowserEvents.h"

namespace Kuvo {
namespace Platform {

class NavigationTracker;

class WebBrowser {
 public:
  enum ReadyState {
    READYSTATE_UNINITIALIZED = 0,
    READYSTATE_LOADING = 1,
    READYSTATE_LOADED = 2,
    READYSTATE_INTERACTIVE = 3,
    READYSTATE_COMPLETE = 4
  };
  // BrowserNavConstants the logic passes; the control's page never uses the
  // browser's cache (for documents or anything else), so both hold
  // whatever is passed.
  static constexpr long navNoReadFromCache = 0x4;
  static constexpr long navNoWriteToCache = 0x8;
  // The download-control flags the control reads.
  static constexpr unsigned long DLCTL_DLIMAGES = 0x10;
  static constexpr unsigned long DLCTL_VIDEOS = 0x20;
  static constexpr unsigned long DLCTL_BGSOUNDS = 0x40;
  static constexpr unsigned long DLCTL_NO_SCRIPTS = 0x80;
  // What a control does before any flag word is set: everything loads.
  static constexpr unsigned long kDefaultDownloadControl = DLCTL_DLIMAGES | DLCTL_VIDEOS | DLCTL_BGSOUNDS;
  // Status codes of NavigateError for failures without an HTTP answer.
  static constexpr long kNameNotResolved = -2146697211;
  static constexpr long kConnectionRefused = -2146697212;
  static constexpr long kDownloadFailure = -2146697208;
  static constexpr int kTimeoutMs = 10000;
  // How long the constructor waits for the initial about:blank page.
  static constexpr int kInitialPageTimeoutMs = 2000;

  // Opens a new page on about:blank and waits (pumping the MessageLoop) for
  // its load, whose events it raises. `events` (may be null) must outlive
  // the control. Throws std::runtime_error when the browser does not give
  // a page.
  WebBrowser(DevToolsPipe& pipe, WebBrowserEvents* events);
  // Opens a new page on about:blank without waiting: each step is sent as
  // the browser answers the one before, so a host can make controls ahead
  // while its pages load. Its events go nowhere until SetEvents; hand it
  // out only once Ready.
  static std::unique_ptr<WebBrowser> MakeAhead(DevToolsPipe& pipe);
  // Takes over the page of a released control that TargetReset brought
  // back to a new control's state (on a loaded about:blank, set up). Its
  // events go nowhere until SetEvents.
  WebBrowser(DevToolsPipe& pipe, const PageTarget& target);
  // Closes the page, or hands it to the recycler (see SetRecycler).
  ~WebBrowser();

  // What the destructor does with a page that can serve again (set up, its
  // renderer alive, the browser there): hand it to `recycler` with what
  // this control left in it, instead of closing it.
  using Recycler = std::function<void(PageTarget)>;
  void SetRecycler(Recycler recycler) { recycler_ = std::move(recycler); }
  const std::string& TargetId() const { return target_; }

  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  // Where the events go from now on (null: nowhere).
  void SetEvents(WebBrowserEvents* events);

  // Starts loading `url` with a GET; `headers` are "Name: value" lines
  // separated by CR LF. False when the browser is gone.
  bool Navigate(const std::string& url, long flags, const std::string& headers);
  // The same; with non-empty `postData` the top-level request is a POST of
  // exactly those bytes.
  bool Navigate2(const std::string& url, long flags, const std::string& postData, const std::string& headers);

  // Keeps the requests that follow from loading when their URL matches one
  // of `urlPatterns` ('*' any run, '?' one character) or their type is one
  // of `resourceTypes` (the protocol's names: "Image", "Script", ...); a
  // document request (top level or frame) is refused when `blocksDocument`
  // says so. A refused request fails as blocked by the client, and a
  // refused top-level document raises NavigateError. False when the
  // browser did not take it.
  struct Blocking {
    std::vector<std::string> urlPatterns;
    std::vector<std::string> resourceTypes;
    // Every request is paused and judged by `blocks` (the page's rules
    // narrow by host name, which no pattern can say).
    bool everyRequest;
    // Whether a paused request of the protocol's `resourceType` for `url`
    // is refused; requests no rule refuses go on.
    std::function<bool(const std::string& url, const std::string& resourceType)> blocks;
  };
  bool SetBlocking(Blocking blocking);

  // Sets the download-control flag word for the loads that follow; false
  // when the browser did not take it.
  bool SetDownloadControl(unsigned long flags);
  unsigned long DownloadControl() const { return downloadControl_; }

  // The control's site: the object it asks for ambient properties (null:
  // the host's own defaults). Nothing is read until OnAmbientPropertyChange.
  void SetAmbientDispatch(std::shared_ptr<IDispatch> ambient) { ambient_ = std::move(ambient); }
  // Reads ambient property `dispId` again. For DISPID_AMBIENT_DLCONTROL the
  // site's answer becomes the download-control flag word (the default
  // kDefaultDownloadControl when the site has none or does not know it);
  // false when the browser did not take it. Other ids change nothing.
  bool OnAmbientPropertyChange(long dispId);

  // Runs `javascript` in every top-level document the control loads from
  // now on, other than about:blank, as soon as the document exists and
  // before any script of the page's own (inner frames are left alone).
  // A second call replaces the first. False when the browser did not take
  // it.
  bool SetNewDocumentScript(const std::string& javascript);

  // The size of the control's window, which is the page's viewport.
  void SetBounds(int width, int height);

  // The user agent of the page's requests and scripts from now on (empty:
  // the browser's own); `agent` holds no CR, LF or NUL.
  void SetUserAgent(const std::string& agent);

  // For how long none of the page's requests has been in flight; 0 while
  // one is.
  std::chrono::milliseconds NetworkQuietFor() const { return network_.QuietFor(); }

  // The current document of the control (calls wait up to `timeoutMs`).
  Document GetDocument(int timeoutMs = Document::kDefaultTimeoutMs) const;

  bool Silent() const { return true; }
  void SetSilent(bool) {}
  // A Navigate, or a top-level document request of the page's own (a
  // reload, a script's navigation), is under way.
  bool Busy() const;
  ReadyState GetReadyState() const;
  const std::string& LocationURL() const;

  // The flattened session of the page, for the document calls.
  const std::string& SessionId() const { return session_; }

  // The browser's reason for the last NavigateError it raised (for
  // example "net::ERR_NAME_NOT_RESOLVED", or "net::ERR_ABORTED (a
  // download)"); empty before any.
  const std::string& NavigationError() const;

  // The MIME type of the top-level document's answer, lower case without
  // parameters, as the server sent it; empty before the first answer.
  const std::string& ResponseMimeType() const;
  // The HTTP status of that answer; 0 before the first.
  int ResponseStatus() const;
  // The body of that answer as the browser received it (text as UTF-8);
  // nullopt when the browser no longer holds it or the call failed.
  std::optional<std::string> ResponseBody(int timeoutMs = kTimeoutMs);

  // Responsiveness of the page's renderer: sends a probe (a trivial
  // evaluation in the page) unless one is on its way, and answers for how
  // long the one on its way has been left unanswered (0 when none is
  // waiting). The browser holds an evaluation back while a new control's
  // first document is on its way: probe only once a document has
  // committed (each commit starts afresh). A page whose script never yields leaves it unanswered; a
  // crashed renderer never answers (milliseconds::max()).
  std::chrono::milliseconds Probe();
  // The page's renderer crashed (a page too deep to lay out, out of
  // memory): nothing of the page can be read any more.
  bool Crashed() const { return crashed_; }
  // Terminates the script the page's renderer is running, so that it
  // answers again (the page goes on with its next task).
  void TerminateScript();

  // For a control made ahead: set up and on its loaded about:blank page.
  bool Ready() const;
  // For a control made ahead: a step failed, or it was not ready in time.
  bool Failed() const;

  // Fetch.enable's parameters for download-control flag word
  // `downloadControl`, and the blocking's patterns and types.
  static nlohmann::json InterceptionParams(unsigned long downloadControl, const Blocking& blocking = Blocking{});
  // Answers the questions a silent control never puts to a user:
  // authentication challenges (refused) and script dialogs (confirmed).
  // False when `method` is no such question.
  static bool AnswerSilently(DevToolsPipe& pipe, const std::string& sessionId, const std::string& method,
                             const nlohmann::json& params);

  // Parses CR LF separated "Name: value" lines; blank lines are skipped.
  static std::vector<std::pair<std::string, std::string>> ParseHeaders(const std::string& text);

 private:
  struct Ahead {};
  WebBrowser(DevToolsPipe& pipe, Ahead);
  void OnTargetMade(const DevToolsPipe::Reply& reply);
  void OnAttached(const DevToolsPipe::Reply& reply);
  void Subscribe();
  std::vector<DevToolsPipe::Command> SetupCommands() const;

  void OnEvent(const std::string& method, const nlohmann::json& params);
  void OnRequestPaused(const nlohmann::json& params);
  bool RefusedByDownloadControl(const std::string& resourceType) const;
  // Notes the origin of a session storage the page wrote to.
  void NoteSessionStorage(const nlohmann::json& storageId);
  void OnBrowserEvent(const std::string& method, const nlohmann::json& params);
  // A top-level commit: a probe sent before it may wait for it.
  void OnCommit();

  DevToolsPipe& pipe_;
  std::string target_;
  std::string session_;
  int subscription_ = 0;
  int browserSubscription_ = 0;
  unsigned long downloadControl_ = kDefaultDownloadControl;
  Blocking blocking_{};
  std::shared_ptr<IDispatch> ambient_;
  std::string newDocumentScript_;  // the browser's identifier of it
  std::set<std::string> sessionStorageOrigins_;
  Recycler recycler_;
  // Expires with this object: events and replies check it on their way back.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // The isolated world of the current main-frame document (Document).
  std::shared_ptr<Document::World> world_ = std::make_shared<Document::World>();
  // The page's navigations, and the sink of the control's events.
  std::unique_ptr<NavigationTracker> navigation_;
  NetworkActivity network_;
  bool probing_ = false;
  int probeGeneration_ = 0;
  bool crashed_ = false;
  std::chrono::steady_clock::time_point probeSent_;

  // A control made ahead: set up once every setup command succeeded.
  bool setUp_ = true;
  bool failed_ = false;
  std::chrono::steady_clock::time_point readyBy_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
