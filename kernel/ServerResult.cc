#include "ServerResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Constants.h"

namespace Kuvo {
namespace Browser {

namespace {

const char kFileUrlPrefix[] = "file:///";
const char kSpillFilePrefix[] = "_BWIMPL_";

// The folder of spill files: $TMPDIR when it is an absolute path of a
// writable folder, in canonical form (no trailing slash, no "." or ".."
// parts, links resolved) so that the URL names the file itself; "/tmp"
// otherwise.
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
  return std::strcmp(resolved, "/") == 0 ? std::string() : std::string(resolved);
}

std::string TemporaryTemplate() { return SpillFolder() + "/_BWIMPL_XXXXXX"; }

bool WriteAll(int fd, const char* data, unsigned long size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<unsigned long>(written);
  }
  return true;
}

// Files written for a record under construction; removed again unless the
// record ends up naming them.
class SpilledFiles {
 public:
  ~SpilledFiles() {
    for (const std::string& url : urls_) {
      ::unlink(ServerResult::FilePath(url).c_str());
    }
  }
  void Add(const std::string& url) { urls_.push_back(url); }
  void Keep(const std::string& url) { urls_.erase(std::remove(urls_.begin(), urls_.end(), url), urls_.end()); }
  void KeepAll() { urls_.clear(); }

 private:
  std::vector<std::string> urls_;
};

}  // namespace

std::string ServerResult::FilePath(const std::string& url) {
  const std::size_t prefixLength = sizeof(kFileUrlPrefix) - 1;
  if (url.compare(0, prefixLength, kFileUrlPrefix) != 0) {
    return std::string();
  }
  const std::string path = url.substr(prefixLength);
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return std::string();
  }
  const std::string fileName = path.substr(path.rfind('/') + 1);
  const std::size_t stemLength = sizeof(kSpillFilePrefix) - 1;
  const bool spill = fileName.size() > stemLength && fileName.compare(0, stemLength, kSpillFilePrefix) == 0;
  return spill ? path : std::string();
}

void ServerResult::DiscardSpillFiles() const {
  for (const String* field : {&content, &snapshot}) {
    const std::string path = FilePath(Interprocess::ToStdString(*field));
    if (!path.empty()) {
      ::unlink(path.c_str());
    }
  }
}

long ServerResult::StoreToFile(std::string& path, const char* data, unsigned long size) const {
  if (size == 0) {
    size = std::strlen(data);
  }
  std::string name = TemporaryTemplate();
  const int fd = ::mkstemp(&name[0]);  // exclusive, mode 0600
  if (fd < 0) {
    return -1;
  }
  const bool written = WriteAll(fd, data, size);
  if (::close(fd) != 0 || !written) {
    ::unlink(name.c_str());
    return -1;
  }
  path = kFileUrlPrefix + name;
  return static_cast<long>(size);
}

void ServerResult::Fill(const char* url, const char* lastModified, const char* content, const char* image,
                        unsigned long imageSize) {
  const std::size_t urlLength = std::strlen(url);
  const std::size_t lastModifiedLength = std::strlen(lastModified);
  const std::size_t contentLength = std::strlen(content);
  std::size_t total = urlLength + lastModifiedLength + contentLength + imageSize;

  SpilledFiles spilled;
  const char* snapshotData = image;
  std::size_t snapshotLength = imageSize;
  std::string imagePath;
  std::string contentPath;
  if (total > kResultRecordLimit) {
    if (StoreToFile(imagePath, image, imageSize) == -1) {
      return;
    }
    spilled.Add(imagePath);
    total = total - imageSize + imagePath.size();
    snapshotData = imagePath.c_str();
    snapshotLength = imagePath.size();
    if (total > kResultRecordLimit) {
      if (StoreToFile(contentPath, content, 0) == -1) {
        return;
      }
      spilled.Add(contentPath);
      total = total - contentLength + contentPath.size();
      if (total > kResultRecordLimit) {
        // Only the document's file is named; the image file would be lost.
        this->content.assign(contentPath.begin(), contentPath.end());
        spilled.Keep(contentPath);
        return;
      }
    }
  }
  this->url.assign(url, urlLength);
  this->lastModified.assign(lastModified, lastModifiedLength);
  if (contentPath.empty()) {
    this->content.assign(content, contentLength);
  } else {
    this->content.assign(contentPath.begin(), contentPath.end());
  }
  this->snapshot.assign(snapshotData, snapshotLength);
  spilled.KeepAll();
}

}  // namespace Browser
}  // namespace Kuvo
