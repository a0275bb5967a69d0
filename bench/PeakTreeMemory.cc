/*
 * Reads /proc to measure memory: one process's VmHWM, or the resident pages summed over a process
 * and all its descendants. PeakTreeMemory's thread takes one of these readings every
 * kSampleIntervalMs and keeps the largest, with stop_ and peakMiB_ shared under the mutex; Stop
 * sets the flag, wakes and joins the thread.
 */
#include "PeakTreeMemory.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace Kuvo {
namespace Bench {
namespace {

// The parent of process `pid`, or -1 when it is gone. The command name in
// /proc/N/stat may hold spaces and parentheses: the fields after it follow
// the last ')'.
pid_t ParentOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) {
    return -1;
  }
  char state = 0;
  int parent = -1;
  // After the ')' come the state character and then the parent pid.
  return std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 ? parent : -1;
}

}  // namespace

double PeakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line starts with "VmHWM:", and its value is in kB: "VmHWM:  204800 kB" gives 200 MiB.
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

double TreeResidentMiB(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      // Only numeric entries are processes.
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
        // The tree comes from this one snapshot; a process started after it is not counted.
        children.emplace(ParentOf(entry->d_name), std::atoi(entry->d_name));
      }
    }
    ::closedir(proc);
  }
  static const long pageSize = ::sysconf(_SC_PAGESIZE);
  double bytes = 0;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0;
    long resident = 0;
    // The second field of statm is resident pages, turned into bytes with the page size.
    if (statm >> size >> resident) {
      bytes += static_cast<double>(resident) * pageSize;
    }
    const auto range = children.equal_range(pid);
    for (auto it = range.first; it != range.second; ++it) {
      pending.push_back(it->second);
    }
  }
  return bytes / 1048576.0;
}

PeakTreeMemory::PeakTreeMemory(pid_t root, bool ownOnly)
    : root_(root), ownOnly_(ownOnly), thread_([this] { Run(); }) {}

PeakTreeMemory::~PeakTreeMemory() { Stop(); }

double PeakTreeMemory::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  // Makes a second Stop a no-op that answers the same peak.
  if (thread_.joinable()) {
    thread_.join();
  }
  return peakMiB_;
}

void PeakTreeMemory::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // /proc is read without the lock, so Stop is not held up by a slow read.
    lock.unlock();
    const double now = ownOnly_ ? PeakMiB(root_) : TreeResidentMiB(root_);
    lock.lock();
    peakMiB_ = std::max(peakMiB_, now);
    wake_.wait_for(lock, std::chrono::milliseconds(kSampleIntervalMs), [this] { return stop_; });
  }
}

}  // namespace Bench
}  // namespace Kuvo
