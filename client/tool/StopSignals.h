// Kuvo::Client::StopSignals: Ctrl-C (SIGINT) and SIGTERM for render_client.
// While an object lives, the two signals are counted instead of ending the
// process; the run polls Count() and stops in order. The previous handlers
// come back when it goes. One object at a time per process: a signal
// handler can reach only static storage.
#ifndef KUVO_CLIENT_TOOL_STOPSIGNALS_H
#define KUVO_CLIENT_TOOL_STOPSIGNALS_H

#include <signal.h>

namespace Kuvo {
namespace Client {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // How many of the two signals arrived, and the number of the first.
  static int Count();
  static int First();

 private:
  static void Handle(int signal);

  struct sigaction previousInt_;
  struct sigaction previousTerm_;
};

}  // namespace Client
}  // namespace Kuvo

#endif
