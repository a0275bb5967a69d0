/*
 * Manages a file that holds one answer field. The constructor creates it, Write and Append add
 * bytes and count them in size_, Close ends writing, and ReadAll reads back size_ bytes. Any
 * failed write or copy clears good_, and every later write then reports false. Url and FilePath
 * turn the path into a URL and back. The destructor removes the file unless Keep was called.
 */
#include "AnswerFile.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace Kuvo {
namespace Browser {

namespace {

const char kFileUrlPrefix[] = "file:///";
const char kSpillFilePrefix[] = "_BWIMPL_";

// $TMPDIR when it is an absolute path of a writable folder, in canonical
// form (no trailing slash, no "." or ".." parts, links resolved) so that
// the URL names the file itself; "/tmp" otherwise.
std::string SpillFolder() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] != '/') {
    return "/tmp";
  }
  char resolved[PATH_MAX];
  struct stat info;
  if (::realpath(folder, resolved) == nullptr || ::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode) ||
      ::access(resolved, W_OK | X_OK) != 0) {
    return "/tmp";
  }
  // For the root folder this returns "", so the path becomes "/_BWIMPL_XXXXXX" rather than
  // starting with a double slash.
  return std::strcmp(resolved, "/") == 0 ? std::string() : std::string(resolved);
}

}  // namespace

AnswerFile::AnswerFile() : path_(SpillFolder() + "/" + kSpillFilePrefix + "XXXXXX") {
  // mkostemp replaces the six X's in path_ in place, so path_ holds the real name afterwards.
  fd_ = ::mkostemp(&path_[0], O_CLOEXEC);  // exclusive, mode 0600
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create an answer file");
  }
}

AnswerFile::~AnswerFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!kept_) {
    ::unlink(path_.c_str());
  }
}

bool AnswerFile::Write(const char* data, std::size_t size) {
  while (good_ && size > 0) {
    // After Close, fd_ is -1, so a later write counts as failed and clears good_.
    const ssize_t written = fd_ < 0 ? -1 : ::write(fd_, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A zero-byte write is treated as a failure, so the loop cannot spin without progress.
    if (written <= 0) {
      good_ = false;
      break;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    size_ += static_cast<std::uint64_t>(written);
  }
  return good_;
}

bool AnswerFile::Append(const std::string& path) {
  const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    good_ = false;
    return false;
  }
  for (;;) {
    // With a null offset, sendfile continues from the source's current position, so each call of
    // up to 1 MiB picks up where the last one stopped.
    const ssize_t copied = good_ && fd_ >= 0 ? ::sendfile(fd_, source, nullptr, 1 << 20) : -1;
    if (copied < 0 && errno == EINTR) {
      continue;
    }
    if (copied < 0) {
      good_ = false;
    }
    // Zero means the source is exhausted.
    if (copied <= 0) {
      break;
    }
    size_ += static_cast<std::uint64_t>(copied);
  }
  ::close(source);
  return good_;
}

bool AnswerFile::Close() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0) {
      good_ = false;
    }
    fd_ = -1;
  }
  return good_;
}

bool AnswerFile::ReadAll(std::string* out) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // The buffer is sized from the count kept by Write and Append, not from the file on disk.
  out->resize(size_);
  std::size_t done = 0;
  while (done < out->size()) {
    const ssize_t got = ::read(fd, &(*out)[done], out->size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // A short read, from an error or an early end of file, returns false.
  return done == out->size();
}

std::string AnswerFile::Url() const { return kFileUrlPrefix + path_; }

std::string AnswerFile::FilePath(const std::string& url) {
  const std::size_t prefixLength = sizeof(kFileUrlPrefix) - 1;
  if (url.compare(0, prefixLength, kFileUrlPrefix) != 0) {
    return std::string();
  }
  const std::string path = url.substr(prefixLength);
  // Rejects a relative path, and a path with an embedded NUL, which c_str() would cut short.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return std::string();
  }
  const std::string fileName = path.substr(path.rfind('/') + 1);
  const std::size_t stemLength = sizeof(kSpillFilePrefix) - 1;
  // The name must be longer than the prefix: "/tmp/_BWIMPL_" alone is refused, while
  // "/tmp/_BWIMPL_a1B2c3" is accepted.
  const bool spill = fileName.size() > stemLength && fileName.compare(0, stemLength, kSpillFilePrefix) == 0;
  return spill ? path : std::string();
}

}  // namespace Browser
}  // namespace Kuvo
