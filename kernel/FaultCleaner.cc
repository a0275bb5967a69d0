#include "FaultCleaner.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>

namespace Kuvo {
namespace Browser {

FaultCleaner::_V FaultCleaner::stack[FaultCleaner::kSlots];
unsigned int FaultCleaner::i = 0;
boost::recursive_mutex FaultCleaner::mutex;

int FaultCleaner::Register(const Handler& handler) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex);
  if (i == 0 && !stack[0].handler) {
    // First registration: take over the terminate path and keep the
    // handler it had in slot 0, to be called after the clean-ups.
    for (_V& entry : stack) {
      entry.handler.clear();
      entry.id = 0;
    }
    i = 0;
    const std::terminate_handler previous = std::set_terminate(&FaultCleaner::Clean);
    if (previous != nullptr) {
      stack[0].handler = previous;
    }
    stack[0].id = std::rand();
    i = 1;
  }
  if (i > kSlots - 1) {
    throw std::runtime_error("Unable to register more handler.");
  }
  stack[i].handler = handler;
  const int id = stack[i].id = std::rand();
  ++i;
  return id;
}

void FaultCleaner::Clean() {
  for (unsigned int n = i; n > 0; --n) {
    if (stack[n - 1].handler) {
      stack[n - 1].handler();
    }
  }
  std::abort();
}

}  // namespace Browser
}  // namespace Kuvo
