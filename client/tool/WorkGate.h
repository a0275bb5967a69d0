// Kuvo::Client::WorkGate: lets at most `slots` threads through at once; the
// others wait in Pass's constructor. render_client unpacks and encodes as
// many snapshots at once as there are cores; the other answers wait packed.
#ifndef KUVO_CLIENT_TOOL_WORKGATE_H
#define KUVO_CLIENT_TOOL_WORKGATE_H

#include <condition_variable>
#include <mutex>

namespace Kuvo {
namespace Client {

class WorkGate {
 public:
  explicit WorkGate(int slots) : free_(slots) {}

  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // Holds one slot for its life.
  class Pass {
   public:
    explicit Pass(WorkGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    WorkGate& gate_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

}  // namespace Client
}  // namespace Kuvo

#endif
