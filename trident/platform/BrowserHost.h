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
// life; destroy every control before it.
#ifndef KUVO_PLATFORM_BROWSERHOST_H
#define KUVO_PLATFORM_BROWSERHOST_H

#include <functional>
#include <memory>
#include <string>

namespace Kuvo {
namespace Platform {

class ChromiumProcess;
class CookieStore;
class DevToolsPipe;
class WebBrowser;
class WebBrowserEvents;

class BrowserHost {
 public:
  BrowserHost();
  // Ends Chromium (and removes its profile).
  ~BrowserHost();

  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Starts Chromium and the pipe; false with the reason in `*error` when it
  // cannot. A second call answers true at once.
  bool Init(std::string* error);
  bool Initialized() const { return pipe_ != nullptr; }

  // A new browser control on about:blank raising its events at `events`;
  // null (with the reason in `*error`) before Init, once the browser is
  // gone, or when it gives no page. The host keeps one control made ahead
  // (never used before) and hands that out when it has one, then makes the
  // next from a task of the loop: a page's request seldom waits for its
  // control to be set up. Such a control's own about:blank events went to
  // nobody.
  std::unique_ptr<WebBrowser> CreateControl(WebBrowserEvents* events, std::string* error);

  // The process's cookie store; valid after Init.
  CookieStore& Cookies() { return *cookies_; }

  // Whether the browser went away (after Init).
  bool Gone() const;

  // Whether a synchronous call into the browser is waiting below the
  // running handler.
  bool InSynchronousCall() const;

  // Runs once when the browser is gone (see above).
  void SetGoneHandler(std::function<void()> handler);

 private:
  void MakeSpareControl();

  std::unique_ptr<ChromiumProcess> chromium_;
  std::unique_ptr<DevToolsPipe> pipe_;
  std::unique_ptr<CookieStore> cookies_;
  std::function<void()> goneHandler_;
  std::unique_ptr<WebBrowser> spare_;
  bool makingSpare_ = false;
  // Posted tasks hold it weakly: none runs once the host is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace Platform
}  // namespace Kuvo

#endif
