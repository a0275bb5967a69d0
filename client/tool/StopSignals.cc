/*
 * Counts SIGINT and SIGTERM in static atomics from a handler that is installed while the object
 * lives. The number of the first signal is kept until a later object resets both counters.
 */
#include "StopSignals.h"

#include <atomic>

namespace Kuvo {
namespace Client {

namespace {

std::atomic<int> count{0};
std::atomic<int> first{0};

}  // namespace

StopSignals::StopSignals() {
  count = 0;
  first = 0;
  struct sigaction action = {};
  action.sa_handler = &StopSignals::Handle;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInt_);
  ::sigaction(SIGTERM, &action, &previousTerm_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
}

int StopSignals::Count() { return count.load(); }

int StopSignals::First() { return first.load(); }

void StopSignals::Handle(int signal) {
  int none = 0;
  // Succeeds only while first is 0, so later signals never replace it.
  first.compare_exchange_strong(none, signal);
  ++count;
}

}  // namespace Client
}  // namespace Kuvo
