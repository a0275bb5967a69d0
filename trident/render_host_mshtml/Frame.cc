#include "Frame.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <log4cplus/loggingmacros.h>

#include "AmbientDispatch.h"
#include "Base64.h"
#include "BrowserHost.h"
#include "CanonicalUrl.h"
#include "Configurator.h"
#include "Constants.h"
#include "CookieStore.h"
#include "CoordinateRegions.h"
#include "Document.h"
#include "Exceptions.h"
#include "MessageLoop.h"
#include "ServerMediator.h"
#include "VornBodySerializer.h"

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
};

std::string Hex(unsigned id) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", id);
  return text;
}

CStringHolder Holder(const std::string& text) { return CStringHolder(new std::string(text)); }

// A read of the page into `out`; false (and `out` left alone) when it failed.
bool Assign(const std::optional<std::string>& value, std::string& out) {
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace

CFrame::CFrame(Kuvo::Platform::BrowserHost& host, CFrame* parent)
    : host_(host),
      m_current(kBlank),
      m_progressed(false),
      m_finished(false),
      m_suicidePending(false),
      m_parent(parent),
      m_destroyed(false),
      m_answered(false),
      m_readTimeoutMs(Kuvo::Platform::Document::kDefaultTimeoutMs),
      logger(log4cplus::Logger::getInstance("CFrame")),
      m_applied(false) {
  OptionGetter::InitValue(m_options);
  if (parent != nullptr) {
    serverMediator = ServerMediator::instance;
    return;
  }
  try {
    serverMediator = ServerMediator::Create(::getpid(), Kuvo::Browser::ProgramKind::MsHtml);
    serverMediator->StartServer();
    serverMediator->StartWatchdog();
  } catch (...) {
    LOG4CPLUS_FATAL(logger, "Unable to initialize ServerMediator.");
    throw std::runtime_error("Unable to initialize ServerMediator.");
  }
}

CFrame::~CFrame() {
  LOG4CPLUS_DEBUG(logger, "CFrame::~");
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
    if (Owner() == nullptr) {
      // Without a browser the main frame can serve nothing: the requests
      // that arrive are answered dead at once rather than left to wait.
      Abandon(1);
    }
    return;
  }
  m_browser = std::move(browser);
  m_browser->SetSilent(true);
  InjectDialogOverrides();
  if (Owner() == nullptr) {
    host_.SetGoneHandler([this] {
      LOG4CPLUS_FATAL(logger, "CFrame::OnBrowserGone => the browser ended");
      Abandon(kBrowserGoneExitCode);
    });
    SetTimer(ID_POLL_TIMER, kPollIntervalMs);
  }
}

void CFrame::OnSize(int width, int height) {
  if (m_browser) {
    m_browser->SetBounds(width, height);
  }
}

void CFrame::Abandon(int exitCode) {
  if (serverMediator) {
    serverMediator->AbandonRequests();
  }
  m_finished = true;
  // The frames are destroyed once the loop has ended (WinMain), outside of
  // every handler that may still be running below this one.
  Kuvo::Platform::MessageLoop::Current().PostQuitMessage(exitCode);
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
    default:
      break;
  }
  LOG4CPLUS_DEBUG(logger, "OnTimer => 0x" << Hex(id) << " }");
}

void CFrame::OnPollTimer() {
  LOG4CPLUS_DEBUG(logger, "OnTimer => ID_POLL_TIMER");
  boost::shared_ptr<ServerRequest> request;
  try {
    request = serverMediator->GetRequest(0);
  } catch (const Kuvo::Browser::ServerStoppedException&) {
    LOG4CPLUS_DEBUG(logger, "ID_POLL_TIMER => ServerStoppedException");
    m_finished = true;
    if (!m_serverStopped) {
      // No request can come any more: the idle check need not wait.
      m_serverStopped = true;
      m_suicidePending = false;
      m_stoppedAt = std::chrono::steady_clock::now();
    }
  }
  // While pages are being served the slot is polled at a short interval,
  // so a request sent as an answer goes out does not wait for the normal
  // one; an idle host polls at the normal interval.
  const bool draining = !m_serverStopped && (request != nullptr || Serving());
  if (draining != m_draining) {
    m_draining = draining;
    SetTimer(ID_POLL_TIMER, draining ? kDrainIntervalMs : kPollIntervalMs);
  }
  if (request) {
    // The first request is this frame's own; every later one gets a child.
    if (m_applied) {
      Spawn(*request);
    } else {
      LOG4CPLUS_DEBUG(logger, "MainThread => ProcessRequest");
      ProcessRequest(request->url, request->resultName, request->options);
    }
    return;
  }
  if (m_finished && !m_suicidePending) {
    m_suicidePending = true;
    const int keep = m_serverStopped ? 0 : Get<Option::Keep>(m_options);
    SetTimer(ID_SUICIDE_TIMER, static_cast<unsigned>(std::max(0, keep)));
  }
}

bool CFrame::Serving() const {
  if (m_applied && !m_answered) {
    return true;
  }
  for (const std::unique_ptr<CFrame>& child : m_children) {
    if (!child->m_answered) {
      return true;
    }
  }
  return false;
}

// A destroyed child may still have a synchronous call of its own on the
// stack, below a nested loop or a call waiting for the browser; with
// neither running, none has.
void CFrame::DeleteDestroyedChildren() {
  if (Kuvo::Platform::MessageLoop::Current().NestingDepth() != 0 || host_.InSynchronousCall()) {
    return;
  }
  m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                                  [](const std::unique_ptr<CFrame>& child) { return child->m_destroyed; }),
                   m_children.end());
}

void CFrame::Spawn(const ServerRequest& request) {
  DeleteDestroyedChildren();
  m_children.emplace_back(new CFrame(host_, this));
  CFrame* child = m_children.back().get();
  const int number = ++m_spawned;
  child->CreateAtViewportSize(this);
  LOG4CPLUS_DEBUG(logger, "Spawn " << number << " => ProcessRequest");
  child->ProcessRequest(request.url, request.resultName, request.options);
}

void CFrame::OnTimeOutTimer() {
  LOG4CPLUS_DEBUG(logger, "OnTimer => ID_TIMEOUT_TIMER");
  KillTimer(ID_TIMEOUT_TIMER);
  if (m_answered) {
    return;
  }
  LOG4CPLUS_INFO(logger, m_requestUrl << " TIMEOUT");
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
  if (!DocumentReady()) {
    if (std::chrono::steady_clock::now() < m_readyBy) {
      return false;
    }
    LOG4CPLUS_WARN(logger, "CFrame::OnDelayTimer => the document is not ready " << kReadyWaitMs / 1000
                               << " s after its delay, answering it as it stands: " << m_current);
  }
  KillTimer(ID_DELAY_TIMER);
  PushOnDocumentComplete();
  return true;
}

void CFrame::OnSuicideTimer() {
  LOG4CPLUS_DEBUG(logger, "OnTimer => ID_SUICIDE_TIMER");
  KillTimer(ID_SUICIDE_TIMER);
  m_suicidePending = false;
  bool childrenDestroyed = true;
  for (const std::unique_ptr<CFrame>& child : m_children) {
    childrenDestroyed = childrenDestroyed && child->m_destroyed;
  }
  if (childrenDestroyed && serverMediator->IdleFor(Get<Option::Keep>(m_options))) {
    DestroyWindow2();
    return;
  }
  // A stopped host ends within seconds, whatever its pages do.
  if (m_serverStopped && std::chrono::steady_clock::now() - m_stoppedAt >= std::chrono::milliseconds(kStopGraceMs)) {
    LOG4CPLUS_WARN(logger, "CFrame::OnSuicideTimer => the server stopped " << kStopGraceMs / 1000
                               << " s ago, answering the pages still loading as dead");
    Abandon(0);
  }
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
  m_browser.reset();
  if (Owner() != nullptr) {
    m_parent = nullptr;
    return;
  }
  if (serverMediator) {
    serverMediator->StopServer(true, true);
    serverMediator.reset();
    LOG4CPLUS_DEBUG(logger, "CFrame::OnDestroy => serverMediator.reset();");
  }
  KillTimer(ID_POLL_TIMER);
  // The child objects go with this frame's object, once the loop has
  // ended: a child may still be on the stack below this handler, inside a
  // synchronous call of its own.
  for (const std::unique_ptr<CFrame>& child : m_children) {
    if (!child->m_destroyed) {
      child->DestroyWindow2();
    }
  }
  host_.SetGoneHandler(nullptr);
  Kuvo::Platform::MessageLoop::Current().PostQuitMessage(0);
  LOG4CPLUS_DEBUG(logger, "PostQuitMessage");
}

bool CFrame::ProcessRequest(const std::string& url, const std::string& resultName,
                            const ServerRequest::Options& options) {
  m_requestUrl = url;
  m_resultName = resultName;
  LOG4CPLUS_INFO(logger, "CFrame::ProcessRequest => " << m_requestUrl << " (" << m_resultName << ")");
  OptionGetter::GetOption(m_options, options);
  m_applied = true;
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
  if (apply) {
    ApplyDisable(Get<Option::Disable>(m_options));
    ApplyCookies(url, Get<Option::Cookie>(m_options));
  }
  std::string headers;
  const std::string& auth = Get<Option::Auth>(m_options);
  if (apply && !auth.empty()) {
    headers += "Authorization: Basic " + Kuvo::Platform::Base64Encode(auth) + "\r\n";
  }
  const std::string& post = Get<Option::Post>(m_options);
  bool started = false;
  if (apply && !post.empty()) {
    headers += "Content-Type: application/x-www-form-urlencoded\r\n";
    LOG4CPLUS_INFO(logger, "POST => " << post);
    started = m_browser->Navigate2(url, kPostFlags, post, headers);
  } else {
    started = m_browser->Navigate(url, kGetFlags, headers);
  }
  if (!started) {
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

void CFrame::ApplyDisable(const std::string& disable) {
  std::vector<std::string> words;
  if (disable.empty() || !Option::Disable::Parse(disable, words)) {
    return;
  }
  const std::shared_ptr<CAmbientDispatch> ambient = std::make_shared<CAmbientDispatch>();
  ambient->m_downloadFlags = CAmbientDispatch::FlagsFor(words);
  m_browser->SetAmbientDispatch(ambient);
  m_browser->OnAmbientPropertyChange(Kuvo::Platform::DISPID_AMBIENT_DLCONTROL);
}

void CFrame::ApplyCookies(const std::string& url, const std::string& cookie) {
  std::istringstream pieces(cookie);
  for (std::string piece; std::getline(pieces, piece, ';');) {
    if (!piece.empty()) {
      host_.Cookies().InternetSetCookie(url, piece);
    }
  }
}

bool CFrame::ProcessOptScript() {
  LOG4CPLUS_DEBUG(logger, "CFrame::ProcessOptScript");
  if (!m_browser) {
    return false;
  }
  const std::string& script = Get<Option::Script>(m_options);
  LOG4CPLUS_INFO(logger, "Execute script: " << script);
  Page().ExecScript(script);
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
    // A negative delay would never fire; it means "at once".
    const int delay = std::max(0, Get<Option::Delay>(m_options));
    m_readyBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay) +
                std::chrono::milliseconds(kReadyWaitMs);
    SetTimer(ID_DELAY_TIMER, static_cast<unsigned>(delay));
  }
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
  std::string lastModified;
  GetLastModified(lastModified);

  bool isXml = false;
  std::string mimeType;
  // The platform's mime type tells XML from HTML exactly as the XML
  // document's presence would; that is only read when the type is not.
  if (GetMimeType(mimeType)) {
    isXml = mimeType == Kuvo::Platform::Document::kXmlDocument;
  } else if (m_browser) {
    isXml = IsXMLDocument();
  }
  // XML the browser shows as text (a feed) is answered as the XML it is.
  const bool xmlAsText = !isXml && IsXmlShownAsText();
  isXml = isXml || xmlAsText;
  if (isXml && !xmlAsText && HasXmlStylesheet()) {
    isXml = false;  // answered like an HTML page
  }
  if (!isXml && !Get<Option::Script>(m_options).empty()) {
    ProcessOptScript();
  }
  CViewHolder image;
  if (!isXml && Get<Option::Snapshot>(m_options)) {
    image.image.reset(new CImage());
    GetSnapshot(image);
  }
  if (Get<Option::Coordinate>(m_options)) {
    ProcessOptCoordinate();
  }
  std::string content;
  if (!isXml || !(xmlAsText ? GetResponseXML(content) : GetXML(content))) {
    GetRenderedHTML(content);
  }
  LOG4CPLUS_INFO(logger, "CFrame::PushOnDocumentComplete => " << m_current << " (" << m_resultName << ")");
  return DoPush(m_resultName, m_current, lastModified, content, image);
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
    if (Owner() != nullptr) {
      DestroyWindow2();
    } else {
      m_finished = true;
      // The main frame serves no other page: its page goes now, so that it
      // does not go on running (reloading, looping) while the host lives.
      m_browser.reset();
    }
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

bool CFrame::GetLastModified(std::string& out) {
  out.clear();
  return m_browser && Assign(Page().LastModified(), out);
}

bool CFrame::GetMimeType(std::string& out) { return m_browser && Assign(Page().MimeType(), out); }

bool CFrame::IsXMLDocument() { return m_browser && Page().XmlText().has_value(); }

bool CFrame::HasXmlStylesheet() {
  return m_browser && !Page().XmlStyleSheetInstructions().empty();
}

bool CFrame::GetXML(std::string& out) { return m_browser && Assign(Page().XmlText(), out); }

bool CFrame::GetResponseXML(std::string& out) {
  return m_browser && Assign(m_browser->ResponseBody(m_readTimeoutMs), out);
}

bool CFrame::IsXmlShownAsText() {
  if (!m_browser) {
    return false;
  }
  const std::string& type = m_browser->ResponseMimeType();
  const bool xmlType = type == "text/xml" || type == "application/xml" ||
                       (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0 &&
                        type != "application/xhtml+xml");
  return xmlType && Page().ParsedAsXml() == std::optional<bool>(false);
}

bool CFrame::GetRenderedHTML(std::string& out) {
  if (!m_browser) {
    if (!Get<Option::Vorn>(m_options)) out.clear();
    return false;
  }
  Kuvo::Platform::Document document = Page();
  if (Get<Option::Vorn>(m_options)) {
    VornBodySerializer serializer(true, true);
    return serializer.SerializeDocument(document, out);
  }
  const std::optional<std::string> html = document.OuterHtml();
  out = html.value_or(std::string());
  return html.has_value();
}

bool CFrame::GetSnapshot(CViewHolder& image) {
  if (!m_browser) {
    return false;
  }
  Kuvo::Platform::Document document = Page();
  const std::optional<Kuvo::Platform::ElementBoxes> metrics = document.MeasureDocument();
  if (!metrics) {
    return false;
  }
  // With the root element scrolling the page (a standards-mode page in
  // this engine) the body's scroll width is only its content box, which
  // would cut the page's margins and lay it out narrower: the width is the
  // wider of the two, which is the body's wherever the body scrolls.
  const long width = std::max(metrics->bodyScrollWidth, metrics->rootScrollWidth);
  const long height = std::max(metrics->bodyScrollHeight, metrics->rootScrollHeight);
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) {
    return false;
  }
  SetSize(static_cast<int>(width), static_cast<int>(height));
  return document.Paint(static_cast<int>(width), static_cast<int>(height), &image.image->bitmap);
}

bool CFrame::ProcessOptCoordinate() {
  if (!m_browser) {
    return false;
  }
  Kuvo::Platform::Document document = Page();
  const std::optional<Kuvo::Platform::ElementBoxes> boxes = document.MeasureElements();
  if (!boxes) {
    return false;
  }
  return document.SetAttributes(CoordinateRegions::Compute(*boxes));
}
