// Thrown by a channel when its lock or its wait ran out of time. Not to be
// confused with Browser::TimeOutException (Exceptions.h), the server's own.
#ifndef KUVO_KERNEL_TIMEOUTEXCEPTION_H
#define KUVO_KERNEL_TIMEOUTEXCEPTION_H

#include <exception>

namespace Kuvo {
namespace Interprocess {

class TimeOutException : public std::exception {};

}  // namespace Interprocess
}  // namespace Kuvo

#endif
