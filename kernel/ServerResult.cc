/*
 * Builds a result record inside the client's segment, moving the image and then the document into
 * answer files while the four fields together exceed kResultRecordLimit. Fill decides what stays
 * inline; SpilledFiles removes every file it wrote unless the record ends up naming it. A given
 * AnswerFile belongs to its caller until Fill marks it kept.
 */
#include "ServerResult.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "Constants.h"

namespace Kuvo {
namespace Browser {

namespace {

// Files written for a record under construction; removed again unless the
// record ends up naming them.
class SpilledFiles {
 public:
  // Runs on every exit from Fill, so any file still listed is deleted.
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

// The file stands in for the image: `data` is "" and `size` 0, and Fill takes the size from the
// file.
ServerResult::ServerResult(const Segment& segment, const char* url, const char* lastModified, const char* content,
                           AnswerFile& file)
    : url(segment.get_segment_manager()),
      lastModified(segment.get_segment_manager()),
      content(segment.get_segment_manager()),
      snapshot(segment.get_segment_manager()) {
  Fill(url, lastModified, content, Snapshot{"", 0, &file});
}

// Only these two fields can carry a spill URL; FilePath gives "" for any other text, so inline
// bytes are never treated as a path.
void ServerResult::DiscardSpillFiles() const {
  for (const String* field : {&content, &snapshot}) {
    const std::string path = FilePath(Interprocess::ToStdString(*field));
    if (!path.empty()) {
      ::unlink(path.c_str());
    }
  }
}

// `size` 0 means "up to the NUL", so this cannot store an empty binary block by size.
long ServerResult::StoreToFile(std::string& path, const char* data, unsigned long size) const {
  if (size == 0) {
    size = std::strlen(data);
  }
  try {
    AnswerFile file;
    if (!file.Write(data, size) || !file.Close()) {
      return -1;
    }
    // Kept only after a full write and close; on any failure the file is not kept.
    file.Keep();
    path = file.Url();
    return static_cast<long>(size);
  } catch (const std::system_error&) {
    return -1;
  }
}

void ServerResult::Fill(const char* url, const char* lastModified, const char* content, const Snapshot& snapshot) {
  const char* image = snapshot.data;
  const unsigned long imageSize = snapshot.file ? snapshot.file->Size() : snapshot.size;
  const std::size_t urlLength = std::strlen(url);
  const std::size_t lastModifiedLength = std::strlen(lastModified);
  const std::size_t contentLength = std::strlen(content);
  // Were the limit 1000, a URL of 20, a status of 10, a document of 600 and an image of 800 bytes
  // would total 1430; an image file URL of 40 bytes then brings it to 670, so the document stays
  // inline.
  std::size_t total = urlLength + lastModifiedLength + contentLength + imageSize;

  SpilledFiles spilled;
  const char* snapshotData = image;
  std::size_t snapshotLength = imageSize;
  std::string imagePath;
  std::string contentPath;
  std::string printed;  // a file's bytes, when the record holds them
  if (total > kResultRecordLimit) {
    if (snapshot.file) {
      imagePath = snapshot.file->Url();
    } else if (StoreToFile(imagePath, image, imageSize) == -1) {
      // Returns with all four fields empty; nothing has been written yet.
      return;
    } else {
      spilled.Add(imagePath);
    }
    total = total - imageSize + imagePath.size();
    snapshotData = imagePath.c_str();
    snapshotLength = imagePath.size();
    if (total > kResultRecordLimit) {
      if (StoreToFile(contentPath, content, 0) == -1) {
        // The image file written above is deleted by `spilled` on this return.
        return;
      }
      spilled.Add(contentPath);
      total = total - contentLength + contentPath.size();
      if (total > kResultRecordLimit) {
        // Only the document's file is named; the image file would be lost
        // (a given file is removed by its owner).
        this->content.assign(contentPath.begin(), contentPath.end());
        spilled.Keep(contentPath);
        return;
      }
    }
  }
  // A given file small enough to stay inline has its bytes read into the record; the size stays
  // the file's.
  if (snapshot.file && imagePath.empty()) {
    if (!snapshot.file->ReadAll(&printed)) {
      return;
    }
    snapshotData = printed.data();
  }
  this->url.assign(url, urlLength);
  this->lastModified.assign(lastModified, lastModifiedLength);
  if (contentPath.empty()) {
    this->content.assign(content, contentLength);
  } else {
    this->content.assign(contentPath.begin(), contentPath.end());
  }
  this->snapshot.assign(snapshotData, snapshotLength);
  // Every file listed is named by the record now, so none is deleted.
  spilled.KeepAll();
  // The caller's file is kept only when the record names it; otherwise it stays with its owner.
  if (snapshot.file && !imagePath.empty()) {
    snapshot.file->Keep();
  }
}

}  // namespace Browser
}  // namespace Kuvo
