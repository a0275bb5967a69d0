#include "HostLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace Kuvo {
namespace Client {

namespace {

// The level field of the hosts' log pattern, "<time> - <LEVEL> - Thread: ...".
constexpr const char* kWarningLevels[] = {" - WARN - ", " - ERROR - ", " - FATAL - "};
constexpr const char kStopSuffix[] = "=> ServerStoppedException";

off_t SizeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_size : 0;
}

bool IsWarning(const std::string& line) {
  for (const char* level : kWarningLevels) {
    if (line.find(level) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A host's report that it was asked to stop.
bool IsStopLine(const std::string& line) {
  const std::size_t suffix = sizeof(kStopSuffix) - 1;
  return line.size() >= suffix && line.compare(line.size() - suffix, suffix, kStopSuffix) == 0;
}

}  // namespace

HostLog::HostLog(const std::string& folder) {
  const std::filesystem::path path = std::filesystem::path(folder) / kFileName;
  path_ = path.string();
  std::error_code ignored;
  absolutePath_ = std::filesystem::absolute(path, ignored).string();
  // Removed first and then created exclusively, so that whatever stood
  // under the name (an earlier run's log, a planted link) is replaced.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("cannot replace " + path_ + ": " + std::strerror(errno));
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw std::runtime_error("cannot create " + path_ + ": " + std::strerror(errno));
  }
}

HostLog::~HostLog() {
  if (!Scan(false).news) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

void HostLog::MarkStopping() {
  if (stoppingAt_ < 0) {
    stoppingAt_ = SizeOf(fd_);
  }
}

HostLog::Contents HostLog::Scan(bool forWarning) const {
  Contents contents;
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  off_t offset = 0;
  while (std::getline(in, line)) {
    const bool causedByStop = stoppingAt_ >= 0 && offset >= stoppingAt_ && IsStopLine(line);
    offset += static_cast<off_t>(line.size()) + 1;
    if (causedByStop || line.empty()) {
      continue;
    }
    contents.news = true;
    contents.warned = IsWarning(line);
    if (contents.warned || !forWarning) {
      break;
    }
  }
  return contents;
}

}  // namespace Client
}  // namespace Kuvo
