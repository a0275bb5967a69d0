// CFrame: an invisible host window with one browser control, serving one
// page request on the main thread. The process's first frame is a
// CMainFrame, which takes the requests from the mediator and gives each
// after its own to a child CFrame; after its answer a child destroys its
// window.
//
// A frame learns about its page only through the control's events: the end
// of the top-level load (ProgressChange -1 on the URL it committed)
// followed by its DocumentComplete starts the request's waits (PageWait,
// polled by the wait timer) and then the delay timer, whose first tick
// with a ready document pushes the page answer (PageAnswer: script,
// snapshot, regions, content; for a PDF request the push waits for the
// page's print, PagePrint, while the loop serves the other frames); a
// navigation error of the request's URL
// pushes the error answer at once. NavigationSetup starts the navigation
// with the request's options.
//
// Every request is answered exactly once, in bounded time, whatever its page
// does:
// - the five-minute bound runs from the request's navigation and no later
//   load of the page restarts it; when it fires the page is answered as it
//   stands once its document arrived (as a navigation error without status
//   otherwise), and so is a request whose navigation cannot start;
// - the delay phase starts once per request; a document that is still not
//   ready kReadyWaitMs after its delay is answered as it stands;
// - a navigation error answers the request while its document has not
//   arrived (the request's redirects included), and afterwards only for the
//   request's own URL (compared in canonical form);
// - a page whose renderer leaves a probe unanswered for kPageHangTimeoutMs
//   has its script terminated and is answered as it stands (reads bounded
//   by kHungReadTimeoutMs), and its page is closed; a page whose renderer
//   crashed is a navigation error at once;
// - once a push has begun, every other timer and event of the frame does
//   nothing, so that no second push starts inside the first, and the page's
//   own top-level navigations are cancelled, so that the document read is
//   one document.
//
// Main thread only, like the platform it runs on. Timers:
//   ID_TIMEOUT_TIMER 0x2000  300000 ms  started by Navigate (not about:blank)
//   ID_POLL_TIMER    0x2001  300 ms     the main frame's poll
//   ID_DELAY_TIMER   0x2002  `delay`    the readiness test before the push
//   ID_SUICIDE_TIMER 0x2003  `keep`     the main frame's idle check
//   ID_PROBE_TIMER   0x2004  1000 ms    the renderer's responsiveness
//   ID_WAIT_TIMER    0x2005  100 ms     the request's waits, before the delay
#ifndef KUVO_MSHTML_FRAME_H
#define KUVO_MSHTML_FRAME_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>
#include <log4cplus/logger.h>

#include "CImage.h"
#include "Option.h"
#include "PageAnswer.h"
#include "PagePrint.h"
#include "PageWait.h"
#include "ServerOptionGetter.h"
#include "ServerRequest.h"
#include "StringHolder.h"
#include "WebBrowser.h"
#include "Window.h"

namespace Kuvo {
namespace Browser {
class ServerMediator;
}
namespace Platform {
class BrowserHost;
}
}  // namespace Kuvo

typedef Kuvo::Browser::StringHolder<std::string> CStringHolder;

class CFrame : public Kuvo::Platform::Window, public Kuvo::Platform::WebBrowserEvents {
 public:
  typedef Kuvo::Browser::ServerOptionGetter<Kuvo::Browser::Option::TridentOptions> OptionGetter;

  static constexpr unsigned ID_TIMEOUT_TIMER = 0x2000;
  static constexpr unsigned ID_POLL_TIMER = 0x2001;
  static constexpr unsigned ID_DELAY_TIMER = 0x2002;
  static constexpr unsigned ID_SUICIDE_TIMER = 0x2003;
  static constexpr unsigned ID_PROBE_TIMER = 0x2004;
  static constexpr unsigned ID_WAIT_TIMER = 0x2005;
  static constexpr unsigned ID_PRINT_TIMER = 0x2006;
  static constexpr unsigned kProbeIntervalMs = 1000;
  // How long a document may stay not ready after its delay.
  static constexpr int kReadyWaitMs = 10000;
  // The bound of each read of a page that stopped answering.
  static constexpr int kHungReadTimeoutMs = 2000;
  // How long an answer waits for a navigation that was under way when it
  // began, and how often it looks.
  static constexpr int kSettleMs = 5000;
  static constexpr int kSettlePollMs = 20;
  // How often the delay timer looks whether the page's renderer answered.
  static constexpr unsigned kReadyPollMs = 5;

  static constexpr const char* kTitle = "render_host_mshtml";
  static constexpr const char* kBlank = "about:blank";

  // A child frame of `parent`, answering through the process's mediator.
  // `host` must outlive the frame.
  CFrame(Kuvo::Platform::BrowserHost& host, CFrame* parent);
  ~CFrame() override;

  // Creates the frame's window at the configured viewport size (800 x 600
  // unless the INI file sets another), which its browser control takes as
  // its viewport: the main frame without owner, children owned by the main
  // frame.
  bool CreateAtViewportSize(CFrame* owner);

  // Leaves the browser on about:blank and destroys the window; 1 when the
  // window is gone, 0 when destroying it failed.
  int DestroyWindow2();

  // Takes the request: reads its options and starts the load.
  bool ProcessRequest(const std::string& url, const std::string& resultName,
                      const Kuvo::Browser::ServerRequest::Options& options);
  bool Navigate(const std::string& url);
  // Has the control answer the page's alert, confirm, prompt, window.open,
  // showModalDialog and print at once in every top-level page but
  // about:blank.
  bool InjectDialogOverrides();

  bool PushOnDocumentComplete();
  bool PushOnNavigateError(const std::string& statusText);
  // The error answer of a request the host will not serve as asked, with
  // its reason (logged at WARN).
  bool PushRefusal(const std::string& why);

  // The request's answer is being read or has been handed over.
  bool Answered() const { return m_answered; }
  // The request's page is being printed; its answer goes once it is.
  bool Printing() const { return m_print != nullptr; }
  // The window was destroyed (DestroyWindow2).
  bool Destroyed() const { return m_destroyed; }

 protected:
  // The main frame's, with the mediator it started.
  CFrame(Kuvo::Platform::BrowserHost& host, CFrame* parent,
         boost::shared_ptr<Kuvo::Browser::ServerMediator> mediator);

  void OnCreate() override;
  void OnDestroy() override;
  void OnTimer(unsigned id) override;
  void OnSize(int width, int height) override;

  void OnNewWindow2(bool* cancel) override;
  void OnBeforeNavigate2(bool topLevel, const std::string& url, bool* cancel) override;
  void OnNavigateComplete2(bool topLevel, const std::string& url) override;
  void OnDocumentComplete(bool topLevel, const std::string& url) override;
  void OnProgressChange(long progress, long progressMax) override;
  void OnNavigateError(bool topLevel, const std::string& url, long statusCode, bool* cancel) override;

  // The main frame's timers; a child frame never starts them.
  virtual void OnPollTimer() {}
  virtual void OnSuicideTimer() {}
  // Runs once the answer has been handed over: a child frame destroys its
  // window.
  virtual void OnAnswerSent();

  bool HasControl() const { return m_browser != nullptr; }
  void ReleaseControl() { m_browser.reset(); }
  // This frame has taken a request (ProcessRequest).
  bool Applied() const { return m_applied; }
  const OptionGetter::Record& Options() const { return m_options; }

  Kuvo::Platform::BrowserHost& host_;
  log4cplus::Logger logger;
  boost::shared_ptr<Kuvo::Browser::ServerMediator> serverMediator;

 private:
  void OnTimeOutTimer();
  // True when the delay branch pushed.
  bool OnDelayTimer();
  void OnWaitTimer();
  // The delay phase: the delay timer, and how long the document may then
  // stay not ready.
  void StartDelay();
  // The error answer of waits that were not met, or whose selector the
  // browser refused.
  bool PushWaitError(Kuvo::Browser::PageWait::State state);
  // How the request's waits look at the page.
  Kuvo::Browser::PageWait::Probes WaitProbes();
  void OnProbeTimer();
  // Prints the page of `answer`, which is pushed once it is printed.
  bool StartPrint(PageAnswer::Content answer);
  void OnPrinted(std::shared_ptr<Kuvo::Browser::AnswerFile> file, const std::string& refused);
  void OnPrintTimer();
  // The timers of the request's load and answer.
  void KillRequestTimers();
  void SettleDocument();
  // Whether a navigation error of `url` concerns this frame's request.
  bool IsRequestError(const std::string& url) const;
  bool DocumentReady();

  // Marks the request answered and stops its timers; false when it was
  // already.
  bool BeginAnswer();
  // The error answer of the request's own URL (nothing of the page to tell).
  bool PushRequestError(const std::string& statusText);
  // The page's answer, read (and printed) whole.
  bool PushPage(const PageAnswer::Content& answer);
  bool DoPush(const std::string& resultName, const std::string& url, const std::string& third,
              const std::string& content, const CViewHolder& image);
  // The control's current document, its reads bounded by m_readTimeoutMs.
  Kuvo::Platform::Document Page() const { return m_browser->GetDocument(m_readTimeoutMs); }

  std::string m_current;
  std::string m_requestUrl;
  std::string m_resultName;
  bool m_progressed;
  CFrame* m_parent;
  bool m_destroyed;
  // The request's answer is being read or has been handed over (or the
  // frame gave up on it); nothing is pushed again.
  bool m_answered;
  // The request's document arrived (a top-level commit after Navigate).
  bool m_committed = false;
  // The waits and the delay phase have begun (once per request).
  bool m_delayStarted = false;
  // The request's waits, from its navigation on; m_waiting until met.
  std::optional<Kuvo::Browser::PageWait> m_wait;
  bool m_waiting = false;
  std::chrono::steady_clock::time_point m_readyBy;
  // Set once the page's renderer has answered after the delay phase began.
  std::shared_ptr<bool> m_rendererAnswered = std::make_shared<bool>(false);
  // The bound of each read of the page.
  int m_readTimeoutMs;
  OptionGetter::Record m_options;
  bool m_applied;
  // The control and its host window, as one object of the platform.
  std::unique_ptr<Kuvo::Platform::WebBrowser> m_browser;
  // The print under way, and what the answer carries beside the PDF.
  std::unique_ptr<PagePrint> m_print;
  PageAnswer::Content m_printedAnswer;
};

#endif
