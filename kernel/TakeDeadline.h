// Kuvo::Interprocess::TakeDeadline: how Channel::Take bounds its waits.
//   PerCall: the call's one deadline (now + time-out) bounds the lock and
//            every wait, so the whole call ends within its time-out;
//   PerWait: every wait gets a fresh deadline, so a taker woken without a
//            record waits a full time-out again.
#ifndef KUVO_KERNEL_TAKEDEADLINE_H
#define KUVO_KERNEL_TAKEDEADLINE_H

namespace Kuvo {
namespace Interprocess {

enum class TakeDeadline { PerCall, PerWait };

}  // namespace Interprocess
}  // namespace Kuvo

#endif
