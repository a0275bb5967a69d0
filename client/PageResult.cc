#include "PageResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "AnswerDetails.h"
#include "ClientError.h"
#include "Constants.h"
#include "PageWait.h"
#include "PdfSettings.h"
#include "SnapshotReader.h"

namespace Kuvo {
namespace Client {

namespace {

const char kDead[] = "DEAD";

// Reads the whole regular file at `path`; symbolic links are not followed.
std::string ReadSpillFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    throw ClientError("cannot read answer file " + path + ": " + std::strerror(errno));
  }
  std::string data;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw ClientError("answer file " + path + " is not a regular file");
  }
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      throw ClientError("cannot read answer file " + path + ": " + std::strerror(error));
    }
    if (got == 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
}

// Deletes the answer files of one record when the reading is over, on
// every path.
class SpillFiles {
 public:
  ~SpillFiles() {
    for (const std::string& path : paths_) {
      ::unlink(path.c_str());
    }
  }
  void Add(const std::string& path) { paths_.push_back(path); }

 private:
  std::vector<std::string> paths_;
};

// A status: decimal digits, with a "-" in front for the platform error
// codes of render_host_mshtml (an empty text is an error without status).
bool AllDigits(const std::string& text) {
  const std::string::size_type start = (text.size() > 1 && text[0] == '-') ? 1 : 0;
  for (const char c : text.substr(start)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

int StatusOf(const std::string& text) {
  if (text.empty() || text.size() > 11) {
    return -1;
  }
  const long long value = std::stoll(text);
  return value < INT32_MIN || value > INT32_MAX ? -1 : static_cast<int>(value);
}

}  // namespace

bool PageResult::IsSpillUrl(const std::string& text) { return !Browser::ServerResult::FilePath(text).empty(); }

PageResult PageResult::FromRecord(const Browser::ServerResult& record) {
  PageResult result;
  result.url = Interprocess::ToStdString(record.url);
  result.lastModified = Interprocess::ToStdString(record.lastModified);
  result.content = Interprocess::ToStdString(record.content);
  std::string snapshot = Interprocess::ToStdString(record.snapshot);
  result.raw.url = result.url.size();
  result.raw.lastModified = result.lastModified.size();
  result.raw.content = result.content.size();
  result.raw.snapshot = snapshot.size();

  // The host moves the snapshot to a file first and the document only after
  // it, so a file-backed document comes with a file-backed snapshot, or
  // alone when even the document's URL left no room for the other fields.
  // Deciding this before reading anything keeps a document that merely
  // looks like a file URL from being taken for one.
  result.snapshotFromFile = IsSpillUrl(snapshot);
  const bool othersEmpty = result.url.empty() && result.lastModified.empty() && snapshot.empty();
  result.contentFromFile = IsSpillUrl(result.content) && (result.snapshotFromFile || othersEmpty);

  SpillFiles files;
  std::string snapshotPath;
  std::string contentPath;
  if (result.snapshotFromFile) {
    snapshotPath = Browser::ServerResult::FilePath(snapshot);
    files.Add(snapshotPath);
  }
  if (result.contentFromFile) {
    contentPath = Browser::ServerResult::FilePath(result.content);
    files.Add(contentPath);
  }
  if (result.snapshotFromFile) {
    snapshot = ReadSpillFile(snapshotPath);
  }
  if (result.contentFromFile) {
    result.content = ReadSpillFile(contentPath);
  }
  result.packedSnapshotLength = snapshot.size();

  if (result.url.empty() && result.lastModified.empty() && result.content.empty() && snapshot.empty()) {
    result.kind = Kind::Failed;
  } else if (result.lastModified == kDead && result.content == kDead && snapshot.empty()) {
    result.kind = Kind::Dead;
    result.lastModified.clear();
    result.content.clear();
  } else if (result.content.empty() && snapshot.empty() && StartsWith(result.lastModified, Browser::PageWait::kUnmetPrefix)) {
    result.kind = Kind::Timeout;
    result.reason = result.lastModified.substr(std::strlen(Browser::PageWait::kUnmetPrefix));
    result.lastModified.clear();
  } else if (result.content.empty() && snapshot.empty() && StartsWith(result.lastModified, Browser::kReasonPrefix)) {
    result.kind = Kind::Error;
    result.reason = result.lastModified.substr(std::strlen(Browser::kReasonPrefix));
    result.lastModified.clear();
  } else if (result.content.empty() && snapshot.empty() && AllDigits(result.lastModified)) {
    result.kind = Kind::Error;
    result.status = StatusOf(result.lastModified);
    result.lastModified.clear();
  } else {
    result.kind = Kind::Page;
    Browser::AnswerDetails::Split(std::string(result.lastModified), &result.lastModified, &result.details);
  }

  if (Browser::PdfSettings::IsAnswer(snapshot)) {
    // A PDF in place of the snapshot: never unpacked as a bitmap.
    result.pdf = snapshot.substr(Browser::PdfSettings::kAnswerMarkerLength);
  } else if (!snapshot.empty()) {
    try {
      // No FastLZ block unpacks to more than 256 times its length (its
      // longest expansion, a match with k extension bytes, gives at most
      // 255k + 263 bytes for k + 3 bytes), so a larger length in the trailer
      // is refused before room for it is claimed.
      const std::size_t plausible = std::min(kMaxBitmapBytes, 256 * snapshot.size());
      result.bitmap = Browser::SnapshotReader(plausible).Unpack(snapshot);
    } catch (const Browser::SnapshotReader::Error& error) {
      throw ClientError(error.what());
    }
  }
  return result;
}

const char* KindName(PageResult::Kind kind) {
  switch (kind) {
    case PageResult::Kind::Page:
      return "page";
    case PageResult::Kind::Error:
      return "error";
    case PageResult::Kind::Timeout:
      return "timeout";
    case PageResult::Kind::Dead:
      return "dead";
    case PageResult::Kind::Failed:
      return "failed";
  }
  return "unknown";
}

}  // namespace Client
}  // namespace Kuvo
