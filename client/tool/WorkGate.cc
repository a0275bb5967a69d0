#include "WorkGate.h"

namespace Kuvo {
namespace Client {

WorkGate::Pass::Pass(WorkGate& gate) : gate_(gate) {
  std::unique_lock<std::mutex> lock(gate_.mutex_);
  // Every holder leaves after a bounded piece of work (one page's unpacking
  // and encoding), so this wait ends.
  gate_.freed_.wait(lock, [this] { return gate_.free_ > 0; });
  --gate_.free_;
}

WorkGate::Pass::~Pass() {
  {
    std::lock_guard<std::mutex> lock(gate_.mutex_);
    ++gate_.free_;
  }
  gate_.freed_.notify_one();
}

}  // namespace Client
}  // namespace Kuvo
