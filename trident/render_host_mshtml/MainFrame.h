// CMainFrame: the process's first frame, which serves the host process: it
// creates the process's mediator and starts its server, polls the mediator
// every 300 ms (every 10 ms while requests are being served), serves the
// first request itself and gives every later one to a child frame that it
// creates, owns and deletes (after the loop has ended, or once nothing of
// the child can be on the stack). Once its own answer is out, or the server
// has stopped, it is finished; once it is finished and idle (every child
// destroyed, nothing unfinished in the mediator at a check every `keep` ms)
// it destroys its window, which stops the server and ends the message loop.
//
// Once the server has stopped, requests still loading kStopGraceMs later
// are answered as dead and the loop ends. When the browser itself is gone
// (or never came), every request the mediator holds is answered as dead
// and the loop ends, with kBrowserGoneExitCode (1 when it never came).
//
// Main thread only, like every frame.
#ifndef KUVO_MSHTML_MAINFRAME_H
#define KUVO_MSHTML_MAINFRAME_H

#include <chrono>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Frame.h"
#include "ServerRequest.h"

class CMainFrame : public CFrame {
 public:
  // How long requests may go on loading after the server has stopped.
  static constexpr int kStopGraceMs = 10000;
  static constexpr unsigned kPollIntervalMs = 300;
  // The poll interval while requests are being served, and for
  // kDrainLingerMs after the start and after the last one: a client's next
  // request, or its stop, mostly follows at once.
  static constexpr unsigned kDrainIntervalMs = 10;
  static constexpr int kDrainLingerMs = 1000;
  // Exit code of a host whose browser went away under it.
  static constexpr int kBrowserGoneExitCode = 4;

  // Creates the mediator and starts the server; throws std::runtime_error
  // "Unable to initialize ServerMediator." when that fails. `host` must
  // outlive the frame.
  explicit CMainFrame(Kuvo::Platform::BrowserHost& host);

 protected:
  void OnCreate() override;
  void OnDestroy() override;
  void OnPollTimer() override;
  void OnSuicideTimer() override;
  void OnAnswerSent() override;

 private:
  static boost::shared_ptr<Kuvo::Browser::ServerMediator> StartServer();

  void Spawn(const Kuvo::Browser::ServerRequest& request);
  void DeleteDestroyedChildren();
  // Whether this frame or a child has a request not yet answered.
  bool Serving() const;
  // The browser is gone (or never came): answers every held request dead
  // and ends the loop with `exitCode`.
  void Abandon(int exitCode);

  bool m_finished = false;
  bool m_suicidePending = false;
  // The poll timer runs at the drain interval; the server has stopped
  // taking requests.
  bool m_draining = false;
  bool m_serverStopped = false;
  // When a request was last held (or the frame was created).
  std::chrono::steady_clock::time_point m_busyAt;
  // The children not yet deleted, in spawn order, and how many were ever
  // spawned.
  std::vector<std::unique_ptr<CFrame>> m_children;
  int m_spawned = 0;
  // When the server was seen stopped.
  std::chrono::steady_clock::time_point m_stoppedAt;
};

#endif
