// Kuvo::Browser::ProgramKind: which of the two host programs runs the
// kernel. Each program names its kind once, at start (ServerMediator::Create),
// and the kernel takes from it what differs between the programs:
//   - the option list of its requests (each program reads its own; the two
//     hold the same options);
//   - how the serve thread's take waits: in render_host_webkit one deadline
//     bounds the whole take, in render_host_mshtml every wait gets a fresh one.
// One kernel library serves both; nothing is chosen at build time.
#ifndef KUVO_KERNEL_PROGRAMKIND_H
#define KUVO_KERNEL_PROGRAMKIND_H

#include "TakeDeadline.h"

namespace Kuvo {
namespace Browser {

enum class ProgramKind { WebKit, MsHtml };

inline Interprocess::TakeDeadline TakeDeadlineOf(ProgramKind kind) {
  return kind == ProgramKind::MsHtml ? Interprocess::TakeDeadline::PerWait : Interprocess::TakeDeadline::PerCall;
}

}  // namespace Browser
}  // namespace Kuvo

#endif
