/*
 * Runs the main-thread request loop, in which each QTimer tick asks the ServerMediator for at most
 * one request, serves it here or in a spawned child handler, and retunes the tick interval. Once
 * this handler is finished and a tick brings no request, that tick schedules OnSuicideTimer, which
 * deletes this object only if no child is alive and the mediator reports idleness. The destructor
 * then stops the server, destroys the remaining children and quits the application.
 */
#include "ServerMain.h"

#include <unistd.h>

#include <QCoreApplication>
#include <log4cplus/loggingmacros.h>

#include "Exceptions.h"
#include "ServerMediator.h"

using Kuvo::Browser::ServerMediator;
using Kuvo::Browser::ServerRequest;

QMainRequestHandler::QMainRequestHandler()
    : QRequestHandler(nullptr),
      logger(log4cplus::Logger::getInstance("QMainRequestHandler")),
      pollTimer(nullptr),
      serverStopped(false),
      busyAt(std::chrono::steady_clock::now()),
      draining(true) {
  serverMediator = ServerMediator::Create(::getpid(), Kuvo::Browser::ProgramKind::WebKit);
  serverMediator->StartServer();
  serverMediator->StartWatchdog();
  pollTimer = new QTimer(this);
  connect(pollTimer, SIGNAL(timeout()), this, SLOT(OnPollTimer()));
  // Starts at the drain interval to match draining being initialised true, so AdjustPollInterval
  // only changes the interval when the state flips.
  pollTimer->start(kDrainIntervalMs);
}

QMainRequestHandler::~QMainRequestHandler() {
  LOG4CPLUS_DEBUG(logger, "QMainRequestHandler::~");
  if (serverMediator) {
    serverMediator->StopServer(true, true);
    serverMediator.reset();
    LOG4CPLUS_DEBUG(logger, "QMainRequestHandler::~ => serverMediator.reset();");
  }
  pollTimer->stop();
  // Children still alive are told to Destroy, and entries whose handlers were already deleted are
  // null QPointers and are skipped.
  for (const QPointer<QRequestHandler>& handler : handlers) {
    if (handler) {
      handler->Destroy();
    }
  }
  handlers.clear();
  LOG4CPLUS_DEBUG(logger, "PostQuitMessage");
  QCoreApplication::quit();
}

void QMainRequestHandler::Destroy() { finished = true; }

void QMainRequestHandler::OnPollTimer() {
  LOG4CPLUS_DEBUG(logger, "OnPollTimer");
  boost::shared_ptr<ServerRequest> request;
  // A stopped server shows up as ServerStoppedException, so request stays null and the tick falls
  // through to the finish path.
  try {
    request = serverMediator->GetRequest(0);
  } catch (const Kuvo::Browser::ServerStoppedException&) {
    // Every tick until the idle check ends the host sees it; once is news.
    if (!serverStopped) {
      LOG4CPLUS_ERROR(logger, "OnPollTimer => ServerStoppedException");
    }
    serverStopped = true;
    finished = true;
  }
  AdjustPollInterval(request != nullptr);
  if (request) {
    if (!requestUrl.isEmpty()) {
      QRequestHandler* handler = new QRequestHandler(this);
      // Drops the null entries left by deleted children, so the list does not grow with every
      // request served.
      handlers.removeAll(QPointer<QRequestHandler>());  // the answered ones, deleted
      handlers.append(QPointer<QRequestHandler>(handler));
      LOG4CPLUS_DEBUG(logger, "Spawn " << ++spawned << " => ProcessRequest");
      handler->ProcessRequest(request->url, request->resultName, request->options);
    } else {
      LOG4CPLUS_DEBUG(logger, "MainThread => ProcessRequest");
      ProcessRequest(request->url, request->resultName, request->options);
    }
  } else if (finished) {
    // Once the server has stopped no request can come: check at once.
    const int keep = serverStopped ? 0 : Kuvo::Browser::Option::Get<Kuvo::Browser::Option::Keep>(options);
    // A negative keep is clamped to zero, and because every idle tick after finishing schedules a
    // check, several checks may be pending at once.
    QTimer::singleShot(std::max(0, keep), this, SLOT(OnSuicideTimer()));
  }
}

bool QMainRequestHandler::Serving() const {
  if (!requestUrl.isEmpty() && !finished) return true;
  for (const QPointer<QRequestHandler>& handler : handlers) {
    if (handler) return true;
  }
  return false;
}

void QMainRequestHandler::AdjustPollInterval(bool tookRequest) {
  const auto now = std::chrono::steady_clock::now();
  if (tookRequest || Serving()) busyAt = now;
  const bool drain = !serverStopped && now - busyAt < std::chrono::milliseconds(kDrainLingerMs);
  // setInterval restarts a running QTimer, so it is called only on a flip; for example, a tick
  // 1200 ms after busyAt switches the interval from 10 ms to 50 ms.
  if (drain != draining) {
    draining = drain;
    pollTimer->setInterval(drain ? kDrainIntervalMs : kPollIntervalMs);
  }
}

void QMainRequestHandler::OnSuicideTimer() {
  LOG4CPLUS_DEBUG(logger, "OnSuicideTimer");
  // Any live child cancels this check, and a later idle tick schedules another.
  for (const QPointer<QRequestHandler>& handler : handlers) {
    if (handler) {
      return;
    }
  }
  if (serverMediator->IdleFor(Kuvo::Browser::Option::Get<Kuvo::Browser::Option::Keep>(options))) {
    deleteLater();
  }
}
