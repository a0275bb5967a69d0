/*
 * Poll hands the engine's probes to FirstUnmet, which checks the asked conditions in a fixed order
 * (selector, expression, network quiet) and stops at the first that fails. Poll turns the result
 * into a State and keeps a reason naming that option, and Expire reuses that reason.
 */
#include "PageWait.h"

#include <utility>

namespace Kuvo {
namespace Browser {

// deadline_ is computed from boundMs_, so boundMs_ must be declared before it. With timeoutMs 5000
// the deadline is start + 5000 ms; with 0 or less it falls back to kNavigationTimeoutMs.
PageWait::PageWait(std::string selector, std::string expression, int networkIdleMs, int timeoutMs,
                   Clock::time_point start)
    : selector_(std::move(selector)),
      expression_(std::move(expression)),
      networkIdleMs_(networkIdleMs),
      boundMs_(timeoutMs > 0 ? timeoutMs : kNavigationTimeoutMs),
      deadline_(start + std::chrono::milliseconds(boundMs_)) {}

bool PageWait::Any() const { return !selector_.empty() || !expression_.empty() || networkIdleMs_ > 0; }

const char* PageWait::FirstUnmet(const Probes& probes, bool* invalid) {
  *invalid = false;
  if (!selector_.empty()) {
    const Probe found = probes.selector(selector_);
    *invalid = found == Probe::Invalid;
    // A NotYet or Invalid selector returns here, so the expression is not probed while the
    // selector fails.
    if (found != Probe::Met) return Option::WaitForSelector::Key();
  }
  if (!expression_.empty() && probes.expression(expression_) != Probe::Met) return Option::WaitFor::Key();
  if (networkIdleMs_ > 0 && probes.quietMs() < networkIdleMs_) return Option::NetworkIdle::Key();
  return nullptr;
}

PageWait::State PageWait::Poll(const Probes& probes) {
  bool invalid = false;
  const char* unmet = FirstUnmet(probes, &invalid);
  if (unmet == nullptr) return State::Met;
  // A refused selector ends the waits at once, without waiting for the deadline.
  if (invalid) {
    reason_ = std::string(unmet) + ": not a valid selector";
    return State::Invalid;
  }
  // The reason is stored even while Waiting, so Expire can later report the last failing option.
  reason_ = std::string(unmet) + " not met within " + std::to_string(boundMs_) + " ms";
  return Clock::now() < deadline_ ? State::Waiting : State::Unmet;
}

PageWait::State PageWait::Expire() {
  // Keeps the named reason of the last failing poll; the general wording is used only when no poll
  // has stored one.
  if (reason_.empty()) reason_ = "waits not met within " + std::to_string(boundMs_) + " ms";
  return State::Unmet;
}

}  // namespace Browser
}  // namespace Kuvo
