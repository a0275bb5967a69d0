// Kuvo::Browser::PageWait: the waiting conditions of one request, checked
// after the page has loaded and before its `delay`:
//   wait_for_selector  an element matches the CSS selector and has a box;
//   wait_for           a JavaScript expression's value is truthy;
//   network_idle       no request of the page has been in flight for that
//                      many milliseconds.
// All asked conditions must hold at one poll. They must be met by the
// deadline: `wait_timeout` ms after the request's navigation when the
// request sets it, the engine's own bound of the page otherwise. An engine
// polls every kPollMs with its own probes, so that the same rules hold on
// both engines.
//
// A request whose waits are not met is answered as an error whose status
// text is kUnmetPrefix followed by the reason ("wait_for_selector not met
// within 5000 ms"); a selector the page's engine refuses is answered as an
// error without status.
#ifndef KUVO_KERNEL_PAGEWAIT_H
#define KUVO_KERNEL_PAGEWAIT_H

#include <chrono>
#include <functional>
#include <string>

#include "Constants.h"
#include "Option.h"

namespace Kuvo {
namespace Browser {

class PageWait {
 public:
  typedef std::chrono::steady_clock Clock;

  // What one probe of the page found (only a selector can be Invalid; an
  // expression that throws is NotYet).
  enum class Probe { Met, NotYet, Invalid };
  // How the engine looks at its page. `quietMs` answers for how long no
  // request of the page has been in flight (0 while one is).
  struct Probes {
    std::function<Probe(const std::string& selector)> selector;
    std::function<Probe(const std::string& expression)> expression;
    std::function<long long()> quietMs;
  };
  enum class State { Waiting, Met, Unmet, Invalid };

  static constexpr int kPollMs = 100;
  // The status text of an answer whose waits were not met begins with it.
  static constexpr const char* kUnmetPrefix = "timeout: ";

  // The conditions of `record`, an option record of either program, for a
  // request navigated at `start`.
  template <class Record>
  static PageWait Of(const Record& record, Clock::time_point start) {
    return PageWait(Option::Get<Option::WaitForSelector>(record), Option::Get<Option::WaitFor>(record),
                    Option::Get<Option::NetworkIdle>(record), Option::Get<Option::WaitTimeout>(record), start);
  }

  PageWait(std::string selector, std::string expression, int networkIdleMs, int timeoutMs, Clock::time_point start);

  // Whether the request asks for any wait.
  bool Any() const;
  // Looks at the page once: Met when every asked condition holds, Unmet
  // when one does not and the deadline has passed, Invalid when the engine
  // refused the selector.
  State Poll(const Probes& probes);
  // After the deadline: Unmet unless every condition held at the last poll.
  State Expire();
  // Why the waits ended as Unmet or Invalid, naming the option.
  const std::string& Reason() const { return reason_; }
  // The status text of the Unmet answer.
  std::string UnmetStatusText() const { return kUnmetPrefix + reason_; }

 private:
  // The first asked condition that does not hold now, or nullptr.
  const char* FirstUnmet(const Probes& probes, bool* invalid);

  std::string selector_;
  std::string expression_;
  int networkIdleMs_;
  int boundMs_;
  Clock::time_point deadline_;
  std::string reason_;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
