/*
 * Opens the results destination once, refuses anything but a regular file, and appends whole lines
 * under a mutex. A write that fails part-way is undone by cutting the file back to its earlier
 * size.
 */
#include "ResultsLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Kuvo {
namespace Client {

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

ResultsLog::ResultsLog(const std::string& file, int folderFd, const std::string& folder) {
  if (file == "-") {
    // The descriptor is duplicated to 3 or above with close-on-exec, so the destructor's close
    // leaves the process's own standard output open.
    fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    name_ = "standard output";
    if (fd_ < 0) throw std::runtime_error("cannot write the results to standard output: " + ErrorText(errno));
    return;
  }
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  if (!file.empty()) {
    name_ = file;
    fd_ = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  } else {
    name_ = folder + "/" + kDefaultName;
    fd_ = ::openat(folderFd, kDefaultName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  }
  if (fd_ < 0) {
    // errno is saved before the message is built; ELOOP here comes from O_NOFOLLOW meeting a
    // symbolic link.
    const int cause = errno;
    throw std::runtime_error("cannot open " + name_ + ": " +
                             (cause == ELOOP ? std::string("it is a symbolic link") : ErrorText(cause)));
  }
  struct stat info;
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    throw std::runtime_error("cannot use " + name_ + ": not a regular file");
  }
  ::fcntl(fd_, F_SETFL, O_APPEND);
}

ResultsLog::~ResultsLog() { ::close(fd_); }

void ResultsLog::Append(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat before;
  // Records the size before the line for cutting back. With 100 bytes in the file, if 20 of a
  // 50-byte line are written before ENOSPC, the file is truncated to 100.
  const bool sized = ::fstat(fd_, &before) == 0;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      const int cause = wrote < 0 ? errno : EIO;
      if (done > 0 && sized && ::ftruncate(fd_, before.st_size) != 0) {
        // Nothing more to do; the error below reports the failure.
      }
      throw std::runtime_error("cannot append to " + name_ + ": " + ErrorText(cause));
    }
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace Client
}  // namespace Kuvo
