// Test support: makes writes past `bytes` in any file fail with EFBIG (a
// full disk, in effect) for the object's life. SIGXFSZ, which would end the
// process, is ignored meanwhile.
#ifndef KUVO_TESTS_TOOL_FILESIZELIMIT_H
#define KUVO_TESTS_TOOL_FILESIZELIMIT_H

#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace Kuvo {
namespace Client {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_;
  sighandler_t oldHandler_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_TESTS_TOOL_FILESIZELIMIT_H
