// QMainRequestHandler: the object that drives render_host_webkit's main
// thread. A repeating 50 ms poll timer asks the mediator for the next
// request (every 10 ms while requests are being served, and for a second
// after the start and after the last one: a client's next request mostly
// follows its answer at once); the first one this handler serves itself, every later one goes
// to a freshly spawned QRequestHandler (a Qt child of this one). Once it
// has answered its own request (or the server stopped), every idle tick
// schedules a check `keep` ms later; the first check that finds no live
// spawned handler and the mediator idle for `keep` ms (ServerMediator::
// IdleFor: nothing unfinished, and no answer for `keep` ms unless the server
// has stopped) deletes this object, whose destructor stops the server and
// quits the event loop.
#ifndef KUVO_WEBKIT_SERVERMAIN_H
#define KUVO_WEBKIT_SERVERMAIN_H

#include <chrono>

#include <QList>
#include <QPointer>
#include <QTimer>
#include <boost/shared_ptr.hpp>
#include <log4cplus/logger.h>

#include "QRequestHandler.h"

namespace Kuvo {
namespace Browser {
class ServerMediator;
}
}  // namespace Kuvo

class QMainRequestHandler : public QRequestHandler {
  Q_OBJECT

 public:
  // Creates the mediator, starts the server and its watchdog, and starts
  // polling.
  QMainRequestHandler();
  ~QMainRequestHandler() override;

  // The main handler lives on after its answer; it only marks itself done.
  void Destroy() override;

  static constexpr int kPollIntervalMs = 50;
  static constexpr int kDrainIntervalMs = 10;
  static constexpr int kDrainLingerMs = 1000;

 private Q_SLOTS:
  void OnPollTimer();
  void OnSuicideTimer();

 private:
  // A request of this handler's own or of a spawned one is unanswered.
  bool Serving() const;
  // Polls at the short interval while serving and a moment after.
  void AdjustPollInterval(bool tookRequest);

  log4cplus::Logger logger;
  boost::shared_ptr<Kuvo::Browser::ServerMediator> serverMediator;
  QTimer* pollTimer;
  bool serverStopped;  // the stop has been seen (and logged once)
  // The last tick that took a request or found one being served, and
  // whether the timer polls at the short interval.
  std::chrono::steady_clock::time_point busyAt;
  bool draining;
  // The spawned handlers not yet seen deleted, and how many were ever spawned.
  QList<QPointer<QRequestHandler>> handlers;
  int spawned = 0;
};

#endif
