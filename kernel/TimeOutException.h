// Thrown by a channel when its lock or its wait ran out of time.
#ifndef KUVO_KERNEL_TIMEOUTEXCEPTION_H
#define KUVO_KERNEL_TIMEOUTEXCEPTION_H

#include <exception>

namespace Kuvo {
namespace Interprocess {

class TimeOutException : public std::exception {};

}  // namespace Interprocess
}  // namespace Kuvo

#endif
