// CMainFrame: the poll of the mediator, the children, and the end of the
// host.
#include "MainFrame.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <log4cplus/loggingmacros.h>

#include "BrowserHost.h"
#include "Exceptions.h"
#include "MessageLoop.h"
#include "Option.h"
#include "ServerMediator.h"

using Kuvo::Browser::Option::Get;
using Kuvo::Browser::ServerMediator;
using Kuvo::Browser::ServerRequest;
namespace Option = Kuvo::Browser::Option;

CMainFrame::CMainFrame(Kuvo::Platform::BrowserHost& host) : CFrame(host, nullptr, StartServer()) {}

boost::shared_ptr<ServerMediator> CMainFrame::StartServer() {
  try {
    const boost::shared_ptr<ServerMediator> mediator =
        ServerMediator::Create(::getpid(), Kuvo::Browser::ProgramKind::MsHtml);
    mediator->StartServer();
    mediator->StartWatchdog();
    return mediator;
  } catch (...) {
    LOG4CPLUS_FATAL(log4cplus::Logger::getInstance("CFrame"), "Unable to initialize ServerMediator.");
    throw std::runtime_error("Unable to initialize ServerMediator.");
  }
}

void CMainFrame::OnCreate() {
  CFrame::OnCreate();
  if (!HasControl()) {
    // Without a browser the main frame can serve nothing: the requests
    // that arrive are answered dead at once rather than left to wait.
    Abandon(1);
    return;
  }
  host_.SetGoneHandler([this] {
    LOG4CPLUS_FATAL(logger, "CFrame::OnBrowserGone => the browser ended");
    Abandon(kBrowserGoneExitCode);
  });
  // The client started the host for a request that is mostly waiting now.
  m_busyAt = std::chrono::steady_clock::now();
  m_draining = true;
  SetTimer(ID_POLL_TIMER, kDrainIntervalMs);
}

void CMainFrame::Abandon(int exitCode) {
  if (serverMediator) {
    serverMediator->AbandonRequests();
  }
  m_finished = true;
  // The frames are destroyed once the loop has ended (WinMain), outside of
  // every handler that may still be running below this one.
  Kuvo::Platform::MessageLoop::Current().PostQuitMessage(exitCode);
}

void CMainFrame::OnPollTimer() {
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
  // While pages are being served, and a moment after, the slot is polled
  // at a short interval, so that a request sent as an answer goes out (or
  // the client's stop) does not wait for the normal one; an idle host polls
  // at the normal interval.
  const auto now = std::chrono::steady_clock::now();
  if (request != nullptr || Serving()) m_busyAt = now;
  const bool draining =
      !m_serverStopped && now - m_busyAt < std::chrono::milliseconds(kDrainLingerMs);
  if (draining != m_draining) {
    m_draining = draining;
    SetTimer(ID_POLL_TIMER, draining ? kDrainIntervalMs : kPollIntervalMs);
  }
  if (request) {
    // The first request is this frame's own; every later one gets a child.
    if (Applied()) {
      Spawn(*request);
    } else {
      LOG4CPLUS_DEBUG(logger, "MainThread => ProcessRequest");
      ProcessRequest(request->url, request->resultName, request->options);
    }
    return;
  }
  if (m_finished && !m_suicidePending) {
    m_suicidePending = true;
    const int keep = m_serverStopped ? 0 : Get<Option::Keep>(Options());
    SetTimer(ID_SUICIDE_TIMER, static_cast<unsigned>(std::max(0, keep)));
  }
}

bool CMainFrame::Serving() const {
  if (Applied() && (!Answered() || Printing())) {
    return true;
  }
  for (const std::unique_ptr<CFrame>& child : m_children) {
    if (!child->Answered() || child->Printing()) {
      return true;
    }
  }
  return false;
}

// A destroyed child may still have a synchronous call of its own on the
// stack, below a nested loop or a call waiting for the browser; with
// neither running, none has.
void CMainFrame::DeleteDestroyedChildren() {
  if (Kuvo::Platform::MessageLoop::Current().NestingDepth() != 0 || host_.InSynchronousCall()) {
    return;
  }
  m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                                  [](const std::unique_ptr<CFrame>& child) { return child->Destroyed(); }),
                   m_children.end());
}

void CMainFrame::Spawn(const ServerRequest& request) {
  DeleteDestroyedChildren();
  m_children.emplace_back(new CFrame(host_, this));
  CFrame* child = m_children.back().get();
  const int number = ++m_spawned;
  child->CreateAtViewportSize(this);
  LOG4CPLUS_DEBUG(logger, "Spawn " << number << " => ProcessRequest");
  child->ProcessRequest(request.url, request.resultName, request.options);
}

void CMainFrame::OnSuicideTimer() {
  LOG4CPLUS_DEBUG(logger, "OnTimer => ID_SUICIDE_TIMER");
  KillTimer(ID_SUICIDE_TIMER);
  m_suicidePending = false;
  bool childrenDestroyed = true;
  for (const std::unique_ptr<CFrame>& child : m_children) {
    childrenDestroyed = childrenDestroyed && child->Destroyed();
  }
  if (childrenDestroyed && serverMediator->IdleFor(Get<Option::Keep>(Options()))) {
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

void CMainFrame::OnAnswerSent() {
  m_finished = true;
  // The main frame serves no other page: its page goes now, so that it
  // does not go on running (reloading, looping) while the host lives.
  ReleaseControl();
}

void CMainFrame::OnDestroy() {
  CFrame::OnDestroy();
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
    if (!child->Destroyed()) {
      child->DestroyWindow2();
    }
  }
  host_.SetGoneHandler(nullptr);
  Kuvo::Platform::MessageLoop::Current().PostQuitMessage(0);
  LOG4CPLUS_DEBUG(logger, "PostQuitMessage");
}
