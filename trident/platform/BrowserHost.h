// Kuvo::Platform::BrowserHost: what hosts the browser controls of one
// process: its Chromium, the DevTools pipe to it, and the process-wide
// cookie store. Init starts them (the registration of the control host);
// CreateControl then gives a window its browser control.
//
// When Chromium ends under the host (crash, kill), the pipe is gone: every
// control stops answering and the gone handler runs once, on the main
// thread, as a handler of the message loop. A host that goes on without a
// browser serves nothing, so the handler is where the program ends itself.
//
// Build, use and destroy it on the main thread, inside the MessageLoop's
// life; destroy every control before it. KillBrowserForExit alone may run
// on another thread.
#ifndef KUVO_PLATFORM_BROWSERHOST_H
#define KUVO_PLATFORM_BROWSERHOST_H

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PageTarget.h"

namespace Kuvo {
namespace Platform {

class ChromiumProcess;
class CookieStore;
class DevToolsPipe;
class TargetReset;
class WebBrowser;
class WebBrowserEvents;

class BrowserHost {
 public:
  BrowserHost();
  // Ends Chromium (and removes its profile).
  ~BrowserHost();

  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Before Init: every connection of every page goes through the SOCKS5
  // proxy `url` ("socks5://HOST:PORT"), loopback included, and WebRTC may
  // send nothing the proxy does not carry.
  void SetProxy(const std::string& url);

  // Starts Chromium and the pipe; false with the reason in `*error` when it
  // cannot. A second call answers true at once.
  bool Init(std::string* error);
  bool Initialized() const { return pipe_ != nullptr; }

  // A new browser control on about:blank raising its events at `events`;
  // null (with the reason in `*error`) before Init, once the browser is
  // gone, or when it gives no page. The host hands out a ready control
  // without waiting when it has one: first a page of a released control
  // brought back to a new control's state (TargetReset), else one of the
  // kSpareControls controls it makes ahead while pages load. So a page's
  // request seldom waits for its control, no handler waits inside another
  // while a control is made, and a page (with its renderer) serves request
  // after request. Such a control's own about:blank events went to nobody.
  std::unique_ptr<WebBrowser> CreateControl(WebBrowserEvents* events, std::string* error);
  static constexpr std::size_t kSpareControls = 2;
  // Idle pages (released ones and spares) kept at most; pages released
  // beyond them are closed. Room for a burst of releases: pages closed and
  // made again cost more than pages kept (a renderer each).
  static constexpr std::size_t kMaxIdlePages = 6;

  // Released pages reset and ready to serve again.
  std::size_t ReadyPages() const;

  // The process's cookie store; valid after Init.
  CookieStore& Cookies() { return *cookies_; }

  // Whether the browser went away (after Init).
  bool Gone() const;

  // Whether a synchronous call into the browser is waiting below the
  // running handler.
  bool InSynchronousCall() const;

  // Runs once when the browser is gone (see above).
  void SetGoneHandler(std::function<void()> handler);

  // Ends Chromium and removes its profile at once, for a process about to
  // end without destroying this object (see
  // ChromiumProcess::KillAndRemoveProfile). Any thread, while the main
  // thread may still use the host, from the end of Init until the
  // destructor starts; does nothing when Init failed or never ran.
  void KillBrowserForExit();

 private:
  void MakeSpareControls();
  std::unique_ptr<WebBrowser> TakeReadySpare();
  // The recycler of a handed-out control: its page is reset for reuse.
  void Recycle(PageTarget target);
  // Failed resets are closed with their pages.
  void DropFailedResets();

  std::vector<std::string> chromiumArguments_;
  std::unique_ptr<ChromiumProcess> chromium_;
  std::unique_ptr<DevToolsPipe> pipe_;
  std::unique_ptr<CookieStore> cookies_;
  std::function<void()> goneHandler_;
  std::deque<std::unique_ptr<WebBrowser>> spares_;
  std::deque<std::unique_ptr<TargetReset>> resets_;
  // Expires with this object: a control that outlives it closes its page.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace Platform
}  // namespace Kuvo

#endif
