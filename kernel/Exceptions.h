// Exceptions of the request server and its mediator.
#ifndef KUVO_KERNEL_EXCEPTIONS_H
#define KUVO_KERNEL_EXCEPTIONS_H

#include <exception>

namespace Kuvo {
namespace Browser {

// A response or a hand-over did not get its lock or its slot in time. The
// channels' own time-out is Interprocess::TimeOutException (TimeOutException.h).
class TimeOutException : public std::exception {
 public:
  const char* what() const noexcept override { return "TIMEOUT"; }
};

// The engine polled a server that has stopped.
class ServerStoppedException : public std::exception {};

// A request still waited in the hand-over slot when stopping was not forced.
class UnhandledRequestException : public std::exception {};

}  // namespace Browser
}  // namespace Kuvo

#endif
