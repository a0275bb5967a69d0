// Benchmark support: the peak resident memory of a process, or of a process
// and every process below it (a host and the browser it started, node and
// its Chromium), read from /proc.
//
// PeakTreeMemory samples from its construction to Stop on a thread of its
// own and keeps the largest reading; Stop is idempotent and answers the
// peak. Shared pages count once per process, on every side alike. One
// object is used from one thread; the sampling thread touches only its own
// members, under its mutex.
#ifndef KUVO_BENCH_PEAKTREEMEMORY_H
#define KUVO_BENCH_PEAKTREEMEMORY_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Kuvo {
namespace Bench {

// Peak resident memory of a running process (its VmHWM), in MiB; 0 when it
// is gone.
double PeakMiB(pid_t pid);

// The resident memory of `root` and of every process below it, summed, in
// MiB.
double TreeResidentMiB(pid_t root);

class PeakTreeMemory {
 public:
  static constexpr int kSampleIntervalMs = 20;

  // With `ownOnly`, the peak of `root` alone (its VmHWM), not of its tree.
  explicit PeakTreeMemory(pid_t root, bool ownOnly = false);
  ~PeakTreeMemory();

  PeakTreeMemory(const PeakTreeMemory&) = delete;
  PeakTreeMemory& operator=(const PeakTreeMemory&) = delete;

  // Ends the sampling; answers the peak in MiB.
  double Stop();

 private:
  void Run();

  pid_t root_;
  bool ownOnly_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  double peakMiB_ = 0;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace Bench
}  // namespace Kuvo

#endif
