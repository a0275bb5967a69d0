// Kuvo::Browser::FaultCleaner: clean-up functions run when the process dies
// through the terminate path (an exception nobody catches, on any thread).
//
// The first Register installs Clean as the terminate handler and keeps the
// handler it replaces in slot 0; slots 1 to 31 take registered functions,
// so at most 31 can be registered. Clean calls them newest first, then the
// previous terminate handler; if that one is missing or returns, Clean
// aborts. Signals, kills and ordinary exits run nothing, and so does an
// uncaught exception before the first Register.
//
// Thread-safety: Register may be called from any thread (a recursive mutex
// serialises it). Clean takes no lock; it runs on the thread that reached
// the terminate path while the process is being torn down.
#ifndef KUVO_KERNEL_FAULTCLEANER_H
#define KUVO_KERNEL_FAULTCLEANER_H

#include <boost/function.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace Kuvo {
namespace Browser {

class FaultCleaner {
 public:
  typedef boost::function<void()> Handler;

  // Adds `handler` and returns its id (a pseudo-random number from
  // std::rand, not necessarily unique). Throws std::runtime_error
  // "Unable to register more handler." when all slots are in use; the
  // registry then stays as it was.
  static int Register(const Handler& handler);

  // The terminate handler installed by the first Register; never returns.
  [[noreturn]] static void Clean();

  static constexpr unsigned int kSlots = 32;

 private:
  FaultCleaner() = delete;

  struct _V {
    Handler handler;
    int id = -1;
  };

  // Slot 0: the previous terminate handler; then registration order.
  static _V stack[kSlots];
  // Number of slots in use.
  static unsigned int i;
  static boost::recursive_mutex mutex;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
