// CFrame: a frame's request from its navigation to its answer: the
// control's events, the request's timers and the push.
#include "Frame.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <log4cplus/loggingmacros.h>

#include "BrowserHost.h"
#include "BlockRules.h"
#include "CanonicalUrl.h"
#include "CaptureArea.h"
#include "Configurator.h"
#include "PdfSettings.h"
#include "Constants.h"
#include "DevToolsPipe.h"
#include "Document.h"
#include "MessageLoop.h"
#include "NavigationSetup.h"
#include "PageAnswer.h"
#include "ServerMediator.h"

using Kuvo::Browser::Option::Get;
using Kuvo::Browser::ServerMediator;
using Kuvo::Browser::ServerRequest;
using Kuvo::Platform::WebBrowser;
namespace Option = Kuvo::Browser::Option;

namespace {

// The page's own dialog and window functions answer at once.
const char* const kDialogOverrides[] = {
    "window.alert = function(){ return true; };",
    "window.confirm = function(){ return true; };",
    "window.prompt = function(){ return ''; };",
    "window.open = function(){ return true; };",
    "window.showModalDialog = function(){ return true; };",
    // The print dialog: a page that prints itself would hold the browser's
    // printing, which a PDF request needs.
    "window.print = function(){};",
};

std::string Hex(unsigned id) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", id);
  return text;
}

CStringHolder Holder(const std::string& text) { return CStringHolder(new std::string(text)); }

}  // namespace

CFrame::CFrame(Kuvo::Platform::BrowserHost& host, CFrame* parent) : CFrame(host, parent, ServerMediator::instance) {}

CFrame::CFrame(Kuvo::Platform::BrowserHost& host, CFrame* parent, boost::shared_ptr<ServerMediator> mediator)
    : host_(host),
      logger(log4cplus::Logger::getInstance("CFrame")),
      serverMediator(std::move(mediator)),
      m_current(kBlank),
      m_progressed(false),
      m_parent(parent),
      m_destroyed(false),
      m_answered(false),
      m_readTimeoutMs(Kuvo::Platform::Document::kDefaultTimeoutMs),
      m_applied(false) {
  OptionGetter::InitValue(m_options);
}

CFrame::~CFrame() {
  LOG4CPLUS_DEBUG(logger, "CFrame::~");
  m_print.reset();
  m_browser.reset();
}

bool CFrame::CreateAtViewportSize(CFrame* owner) {
  const Kuvo::Browser::ViewportSize size = Kuvo::Browser::Configurator::instance
                                               ? Kuvo::Browser::Configurator::instance->Viewport()
                                               : Kuvo::Browser::ViewportSize();
  return Create(owner, size.width, size.height, kTitle);
}

void CFrame::OnCreate() {
  std::string error;
  std::unique_ptr<WebBrowser> browser = host_.CreateControl(this, &error);
  if (!browser) {
    LOG4CPLUS_ERROR(logger, "Unable to AtlAxGetControl. (" << error << ")");
    return;
  }
  m_browser = std::move(browser);
  m_browser->SetSilent(true);
  InjectDialogOverrides();
}

void CFrame::OnSize(int width, int height) {
  if (m_browser) {
    m_browser->SetBounds(width, height);
  }
}

void CFrame::OnTimer(unsigned id) {
  LOG4CPLUS_DEBUG(logger, "OnTimer => 0x" << Hex(id) << " {");
  switch (id) {
    case ID_POLL_TIMER:
      OnPollTimer();
      return;
    case ID_TIMEOUT_TIMER:
      OnTimeOutTimer();
      return;
    case ID_DELAY_TIMER:
      if (!OnDelayTimer()) {
        return;
      }
      break;
    case ID_SUICIDE_TIMER:
      OnSuicideTimer();
      break;
    case ID_PROBE_TIMER:
      OnProbeTimer();
      return;
    case ID_WAIT_TIMER:
      OnWaitTimer();
      return;
    case ID_PRINT_TIMER:
      OnPrintTimer();
      return;
    default:
      break;
  }
  LOG4CPLUS_DEBUG(logger, "OnTimer => 0x" << Hex(id) << " }");
}

void CFrame::OnTimeOutTimer() {
  LOG4CPLUS_DEBUG(logger, "OnTimer => ID_TIMEOUT_TIMER");
  KillTimer(ID_TIMEOUT_TIMER);
  if (m_answered) {
    return;
  }
  LOG4CPLUS_INFO(logger, m_requestUrl << " TIMEOUT");
  if (m_waiting) {
    PushWaitError(m_wait->Expire());
    return;
  }
  // Unanswered, the request would hold its client until the client's own
  // time-out and keep the host from ever ending itself. The bound holds
  // for the delay phase too: a page that keeps loading again, or whose
  // document never gets ready, is answered here.
  if (m_browser && m_committed) {
    LOG4CPLUS_INFO(logger, "Load cut after the time-out, answering the page as it stands: " << m_current);
    PushOnDocumentComplete();
    return;
  }
  PushRequestError(std::string());
}

bool CFrame::DocumentReady() {
  if (!m_browser || m_browser->Busy()) {
    return false;
  }
  const WebBrowser::ReadyState state = m_browser->GetReadyState();
  if (state != WebBrowser::READYSTATE_INTERACTIVE && state != WebBrowser::READYSTATE_COMPLETE) {
    return false;
  }
  // The document must be readable through the HTML document interface;
  // an XML page is too (shown through the browser's XML viewer).
  Kuvo::Platform::Document document = Page();
  if (!document.MimeType()) {
    return false;
  }
  const std::optional<std::string> readyState = document.ReadyState();
  return readyState && (*readyState == "complete" || *readyState == "interactive");
}

bool CFrame::OnDelayTimer() {
  LOG4CPLUS_DEBUG(logger, "OnTimer => ID_DELAY_TIMER");
  if (m_answered) {
    KillTimer(ID_DELAY_TIMER);
    return true;
  }
  // Until the page's renderer has answered, every read would hold the loop
  // (and the other frames' pages) while it lays the page out.
  if (!*m_rendererAnswered || !DocumentReady()) {
    if (std::chrono::steady_clock::now() < m_readyBy) {
      if (!*m_rendererAnswered) SetTimer(ID_DELAY_TIMER, kReadyPollMs);
      return false;
    }
    LOG4CPLUS_WARN(logger, "CFrame::OnDelayTimer => the document is not ready " << kReadyWaitMs / 1000
                               << " s after its delay, answering it as it stands: " << m_current);
  }
  KillTimer(ID_DELAY_TIMER);
  PushOnDocumentComplete();
  return true;
}

void CFrame::OnWaitTimer() {
  typedef Kuvo::Browser::PageWait PageWait;
  if (m_answered || !m_waiting) {
    KillTimer(ID_WAIT_TIMER);
    return;
  }
  const PageWait::State state = m_wait->Poll(WaitProbes());
  // The probes pump the loop: the request may have been answered meanwhile.
  if (state == PageWait::State::Waiting || m_answered) return;
  KillTimer(ID_WAIT_TIMER);
  m_waiting = false;
  if (state == PageWait::State::Met) {
    StartDelay();
    return;
  }
  PushWaitError(state);
}

Kuvo::Browser::PageWait::Probes CFrame::WaitProbes() {
  typedef Kuvo::Browser::PageWait::Probe Probe;
  typedef Kuvo::Platform::Document::Match Match;
  Kuvo::Browser::PageWait::Probes probes;
  probes.selector = [this](const std::string& selector) {
    if (!m_browser) return Probe::NotYet;
    const std::optional<Match> match = Page().MatchSelector(selector);
    if (match == Match::kInvalid) return Probe::Invalid;
    return match == Match::kBox ? Probe::Met : Probe::NotYet;
  };
  probes.expression = [this](const std::string& expression) {
    return m_browser && Page().Truthy(expression).value_or(false) ? Probe::Met : Probe::NotYet;
  };
  probes.quietMs = [this]() -> long long { return m_browser ? m_browser->NetworkQuietFor().count() : 0; };
  return probes;
}

bool CFrame::PushWaitError(Kuvo::Browser::PageWait::State state) {
  m_waiting = false;
  if (state != Kuvo::Browser::PageWait::State::Unmet) return PushRefusal(m_wait->Reason());
  LOG4CPLUS_WARN(logger, "CFrame::OnWaitTimer => " << m_wait->Reason() << ": " << m_current);
  return PushOnNavigateError(m_wait->UnmetStatusText());
}

// Before any answer began, or from the push that began it.
bool CFrame::PushRefusal(const std::string& why) {
  LOG4CPLUS_WARN(logger, "CFrame => option " << why << ": " << m_current);
  BeginAnswer();
  return DoPush(m_resultName, m_current, Kuvo::Browser::kReasonPrefix + why, std::string(), CViewHolder());
}

void CFrame::OnProbeTimer() {
  if (!m_browser || m_answered) {
    KillTimer(ID_PROBE_TIMER);
    return;
  }
  if (!m_committed && !m_browser->Crashed()) {
    return;  // no page script runs before the document arrives
  }
  const std::chrono::milliseconds waited = m_browser->Probe();
  if (m_browser->Crashed()) {
    LOG4CPLUS_WARN(logger, "CFrame::OnProbeTimer => the page's renderer crashed: " << m_requestUrl);
    PushRequestError(std::to_string(WebBrowser::kDownloadFailure));
    return;
  }
  if (waited < std::chrono::milliseconds(Kuvo::Browser::kPageHangTimeoutMs)) {
    return;
  }
  KillTimer(ID_PROBE_TIMER);
  LOG4CPLUS_WARN(logger, "CFrame::OnProbeTimer => the page has not answered for " << waited.count() / 1000
                             << " s, stopping its script: " << m_requestUrl);
  m_browser->TerminateScript();
  // The page may loop again at once: every read of the answer is short.
  m_readTimeoutMs = kHungReadTimeoutMs;
  if (m_committed) {
    PushOnDocumentComplete();
  } else {
    PushRequestError(std::string());
  }
}

// The page started a navigation before the answer began (later ones are
// cancelled): its document is read once it has committed and is ready.
void CFrame::SettleDocument() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
  Kuvo::Platform::MessageLoop& loop = Kuvo::Platform::MessageLoop::Current();
  while (!DocumentReady() && std::chrono::steady_clock::now() < until && !loop.QuitPosted() && !host_.Gone()) {
    loop.RunUntil([] { return false; }, kSettlePollMs);
  }
}

void CFrame::KillRequestTimers() {
  KillTimer(ID_TIMEOUT_TIMER);
  KillTimer(ID_DELAY_TIMER);
  KillTimer(ID_PROBE_TIMER);
  KillTimer(ID_WAIT_TIMER);
}

int CFrame::DestroyWindow2() {
  Navigate(kBlank);
  LOG4CPLUS_DEBUG(logger, "DestroyWindow for " << m_requestUrl);
  if (!IsWindow() || DestroyWindow()) {
    m_destroyed = true;
    return 1;
  }
  LOG4CPLUS_ERROR(logger, "Unable to DestroyWindow for " << m_requestUrl);
  return 0;
}

void CFrame::OnDestroy() {
  LOG4CPLUS_DEBUG(logger, "CFrame::OnDestroy");
  m_print.reset();
  m_browser.reset();
  m_parent = nullptr;
}

bool CFrame::ProcessRequest(const std::string& url, const std::string& resultName,
                            const ServerRequest::Options& options) {
  m_requestUrl = url;
  m_resultName = resultName;
  LOG4CPLUS_INFO(logger, "CFrame::ProcessRequest => " << m_requestUrl << " (" << m_resultName << ")");
  OptionGetter::GetOption(m_options, options);
  m_applied = true;
  m_wait = Kuvo::Browser::PageWait::Of(m_options, Kuvo::Browser::PageWait::Clock::now());
  Kuvo::Browser::CaptureArea capture;
  Kuvo::Browser::BlockRules rules;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string why;
  if (!Option::CheckIdentity(Get<Option::Auth>(m_options), Get<Option::Headers>(m_options),
                             Get<Option::UserAgent>(m_options), headers, &why) ||
      !Kuvo::Browser::CaptureArea::Of(m_options, &capture, &why) ||
      !Kuvo::Browser::BlockRules::Of(m_options, &rules, &why) ||
      !Kuvo::Browser::PdfSettings::Accepts(m_options, &why)) {
    m_current = m_requestUrl;
    PushRefusal(why);
    return false;
  }
  if (rules.BlocksUrl(m_requestUrl)) {
    m_current = m_requestUrl;
    PushRefusal(rules.BlockedReason(m_requestUrl));
    return false;
  }
  if (capture.Viewport()) {
    SetSize(capture.Viewport()->width, capture.Viewport()->height);
  }
  if (Navigate(m_requestUrl)) {
    return true;
  }
  // A load that never starts would never be answered, and its frame never
  // destroyed: the host could not end itself.
  LOG4CPLUS_WARN(logger, "CFrame::ProcessRequest => the navigation did not start: " << m_requestUrl);
  PushRequestError(std::string());
  return false;
}

bool CFrame::Navigate(const std::string& url) {
  LOG4CPLUS_DEBUG(logger, "Navigate " << url);
  if (!m_browser) {
    return false;
  }
  const bool apply = m_applied && url != kBlank;
  if (!NavigationSetup(m_options, host_, logger).Start(*m_browser, url, apply)) {
    return false;
  }
  if (url != kBlank) {
    SetTimer(ID_TIMEOUT_TIMER, Kuvo::Browser::kNavigationTimeoutMs);
    if (apply) {
      SetTimer(ID_PROBE_TIMER, kProbeIntervalMs);
    }
  }
  return true;
}

bool CFrame::InjectDialogOverrides() {
  if (!m_browser) {
    return false;
  }
  // The control runs them in each new top-level page other than
  // about:blank before the page's own scripts, each on its own so that a
  // failing one does not stop the next. (A page's commit, which this
  // browser reports as NavigateComplete2, can come after its first
  // scripts have run.)
  std::string statements;
  for (const char* statement : kDialogOverrides) {
    statements += std::string("try { ") + statement + " } catch (e) {}\n";
  }
  return m_browser->SetNewDocumentScript(statements);
}

void CFrame::OnNewWindow2(bool* cancel) { *cancel = true; }

void CFrame::OnBeforeNavigate2(bool topLevel, const std::string& url, bool* cancel) {
  LOG4CPLUS_DEBUG(logger, "OnBeforeNavigate2 for " << m_requestUrl);
  // While its answer is read, the page stays the document it is: a reload
  // or a script's navigation would replace it under the reads.
  if (topLevel && m_answered) {
    LOG4CPLUS_DEBUG(logger, "OnBeforeNavigate2 => cancelled while answering: " << url);
    *cancel = true;
  }
}

void CFrame::OnNavigateComplete2(bool topLevel, const std::string& url) {
  LOG4CPLUS_DEBUG(logger, "OnNavigateComplete2 => " << url);
  if (!m_browser || !topLevel || m_answered) {
    return;
  }
  m_current = url;
  if (m_applied && (url != kBlank || m_requestUrl == kBlank)) {
    m_committed = true;
  }
}

void CFrame::OnProgressChange(long progress, long) {
  if (!m_browser) {
    return;
  }
  const std::string location = m_browser->LocationURL();
  LOG4CPLUS_DEBUG(logger, "OnProgressChange for " << location << " (Progress => " << progress << ")");
  if (progress != -1) {
    return;
  }
  if (m_current == kBlank && m_requestUrl != kBlank) {
    return;  // the end of the initial blank page does not count
  }
  if (m_current == location) {
    m_progressed = true;
  } else {
    LOG4CPLUS_DEBUG(logger, "OnProgressChange: m_current != CString(bstrUrlName) => m_current = "
                                << m_current << " CString(bstrUrlName) = " << location);
  }
}

void CFrame::OnDocumentComplete(bool topLevel, const std::string& url) {
  LOG4CPLUS_DEBUG(logger, "OnDocumentComplete => " << url);
  if (!m_browser || !topLevel || m_answered) {
    return;
  }
  m_current = url;
  LOG4CPLUS_DEBUG(logger, "OnDocumentComplete for " << url << " (m_progressed => " << (m_progressed ? 1 : 0)
                                                    << ")");
  // The delay phase starts once: a page that loads again (a reload, a
  // script's navigation) neither restarts it nor the five-minute bound.
  if (m_progressed && !m_delayStarted) {
    m_delayStarted = true;
    if (m_wait && m_wait->Any()) {
      m_waiting = true;
      SetTimer(ID_WAIT_TIMER, Kuvo::Browser::PageWait::kPollMs);
    } else {
      StartDelay();
    }
  }
}

void CFrame::StartDelay() {
  // A negative delay would never fire; it means "at once".
  const int delay = std::max(0, Get<Option::Delay>(m_options));
  m_readyBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay) +
              std::chrono::milliseconds(kReadyWaitMs);
  m_rendererAnswered = std::make_shared<bool>(false);
  if (m_browser) Page().PrepareWorld(m_rendererAnswered);
  SetTimer(ID_DELAY_TIMER, static_cast<unsigned>(delay));
}

void CFrame::OnNavigateError(bool topLevel, const std::string& url, long statusCode, bool* cancel) {
  if (!m_browser || !topLevel) {
    return;
  }
  *cancel = true;
  LOG4CPLUS_DEBUG(logger, "OnNavigateError for " << url);
  if (m_answered || !IsRequestError(url)) {
    return;
  }
  m_current = url;
  Kuvo::Browser::BlockRules rules;
  if (Kuvo::Browser::BlockRules::Of(m_options, &rules, nullptr) && rules.BlocksUrl(url)) {
    PushRefusal(rules.BlockedReason(url));  // a redirect to a blocked document
    return;
  }
  LOG4CPLUS_INFO(logger, "OnNavigateError (" << statusCode << ") for " << m_current);
  if (statusCode == WebBrowser::kDownloadFailure) {
    LOG4CPLUS_WARN(logger, "CFrame::OnNavigateError => " << m_browser->NavigationError() << " for " << m_current);
  }
  PushOnNavigateError(std::to_string(statusCode));
}

// Until its document arrives, every top-level failure is the request's
// (its redirects included); afterwards only one of the request's own URL,
// as the browser may write it.
bool CFrame::IsRequestError(const std::string& url) const {
  return m_applied && (!m_committed || CanonicalUrl::Same(url, m_requestUrl));
}

// From here every other handler of this frame does nothing: the reads of
// an answer pump the loop, and the page may load again meanwhile.
bool CFrame::BeginAnswer() {
  if (m_answered) {
    return false;
  }
  m_answered = true;
  KillRequestTimers();
  return true;
}

bool CFrame::PushOnDocumentComplete() {
  if (!BeginAnswer()) {
    return false;
  }
  if (m_browser && m_browser->Busy()) {
    SettleDocument();
  }
  PageAnswer::Content answer = PageAnswer(m_browser, *this, m_options, m_readTimeoutMs, logger).Read();
  if (!answer.refused.empty()) return PushRefusal(answer.refused);
  if (Get<Option::Pdf>(m_options)) return StartPrint(std::move(answer));
  return PushPage(answer);
}

bool CFrame::PushPage(const PageAnswer::Content& answer) {
  LOG4CPLUS_INFO(logger, "CFrame::PushOnDocumentComplete => " << m_current << " (" << m_resultName << ")");
  return DoPush(m_resultName, m_current, answer.lastModified, answer.content, answer.image);
}

bool CFrame::StartPrint(PageAnswer::Content answer) {
  std::string refused;
  m_print = PagePrint::Start(
      m_browser, m_options, m_readTimeoutMs, logger,
      [this](std::shared_ptr<Kuvo::Browser::AnswerFile> file, const std::string& why) { OnPrinted(file, why); },
      &refused);
  if (!m_print) return PushRefusal(refused);
  m_printedAnswer = std::move(answer);
  SetTimer(ID_PRINT_TIMER, PagePrint::kTimeoutMs);
  return true;
}

void CFrame::OnPrinted(std::shared_ptr<Kuvo::Browser::AnswerFile> file, const std::string& refused) {
  KillTimer(ID_PRINT_TIMER);
  m_print.reset();
  if (!refused.empty()) {
    PushRefusal(refused);
    return;
  }
  PageAnswer::Content answer = std::move(m_printedAnswer);
  answer.image.printed = std::move(file);
  PushPage(answer);
}

void CFrame::OnPrintTimer() {
  KillTimer(ID_PRINT_TIMER);
  if (!m_print) return;
  m_print.reset();
  PushRefusal(std::string(Option::Pdf::Key()) + ": the page could not be printed (" +
              Kuvo::Platform::DevToolsPipe::kTimeoutError + ")");
}

bool CFrame::PushOnNavigateError(const std::string& statusText) {
  if (!BeginAnswer()) {
    return false;
  }
  LOG4CPLUS_INFO(logger, "CFrame::PushOnNavigateError => " << m_current << " (" << m_resultName << ")");
  return DoPush(m_resultName, m_current, statusText, std::string(), CViewHolder());
}

bool CFrame::DoPush(const std::string& resultName, const std::string& url, const std::string& third,
                    const std::string& content, const CViewHolder& image) {
  if (host_.Gone()) {
    return false;  // what was read is not the page; the request is answered dead
  }
  try {
    serverMediator->SendResponse(Holder(resultName), Holder(url), Holder(third), Holder(content), image);
    m_current = kBlank;
    OnAnswerSent();
    return true;
  } catch (...) {
    DestroyWindow2();
    return false;
  }
}

bool CFrame::PushRequestError(const std::string& statusText) {
  m_current = m_requestUrl;
  return PushOnNavigateError(statusText);
}

void CFrame::OnAnswerSent() { DestroyWindow2(); }
