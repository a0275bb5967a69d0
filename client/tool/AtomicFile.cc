#include "AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace Kuvo {
namespace Client {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string ErrorText(int error) { return std::strerror(error); }

// A name for a temporary file beside `name`: hidden, unique within this
// process and unlikely to be taken by another.
std::string TemporaryName(const std::string& name) {
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long salt = [] {
    std::random_device device;
    return (static_cast<unsigned long long>(device()) << 32) ^ device() ^ static_cast<unsigned long long>(::getpid());
  }();
  char suffix[40];
  std::snprintf(suffix, sizeof(suffix), ".tmp-%llx-%llx", salt, counter.fetch_add(1));
  return "." + name + suffix;
}

// Writes all of `data` to `fd` and syncs it; 0 or the errno of the failure.
int FillAndSync(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote < 0 && errno != EINTR) {
      return errno;
    }
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    }
  }
  // Synced before the rename, so that after a crash the final name holds
  // either the old file or the whole new one.
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

}  // namespace

std::string AtomicFile::Write(int dirFd, const std::string& dirName, const std::string& name, const char* data,
                              std::size_t size) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = TemporaryName(name);
    fd = ::openat(dirFd, temporary.c_str(), kCreateFlags, 0666);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    return "cannot create a file in " + dirName + ": " + ErrorText(errno);
  }
  int failure = FillAndSync(fd, data, size);
  if (::close(fd) != 0 && failure == 0) {
    failure = errno;
  }
  // renameat replaces whatever has the final name, a symbolic link included,
  // without following it.
  if (failure == 0 && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    ::unlinkat(dirFd, temporary.c_str(), 0);
    return "cannot write " + dirName + "/" + name + ": " + ErrorText(failure);
  }
  return std::string();
}

std::string AtomicFile::WritePath(const std::string& path, const char* data, std::size_t size) {
  const std::filesystem::path file(path);
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : std::string(".");
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    return "cannot open folder " + folder + ": " + ErrorText(errno);
  }
  const std::string error = Write(dirFd, folder, file.filename().string(), data, size);
  ::close(dirFd);
  return error;
}

int AtomicFile::ProbeCreate(int dirFd) {
  const std::string probe = TemporaryName("probe");
  const int fd = ::openat(dirFd, probe.c_str(), kCreateFlags, 0600);
  if (fd < 0) {
    return errno;
  }
  ::close(fd);
  ::unlinkat(dirFd, probe.c_str(), 0);
  return 0;
}

}  // namespace Client
}  // namespace Kuvo
