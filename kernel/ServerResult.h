// Kuvo::Browser::ServerResult: the answer to one request, built by the
// server inside the client's result segment and handed to the client's
// result channel; from then on it belongs to the client.
//
// Fields: `url`, `lastModified` (or the error status, or "DEAD"), `content`
// (the document text) and `snapshot` (the packed image). When the four
// lengths sum to more than kResultRecordLimit, the packed image and then the
// document move to AnswerFiles and the fields carry their "file:///" URLs
// instead. The reader of the record deletes those files. If a file cannot be
// written, all four fields stay empty and no file is left behind.
//
// A printed answer comes as an AnswerFile already written (the PDF marker
// and the file): the snapshot field names that file when the record would
// be too large, and holds its bytes otherwise.
#ifndef KUVO_KERNEL_SERVERRESULT_H
#define KUVO_KERNEL_SERVERRESULT_H

#include <cstdint>
#include <string>

#include <boost/shared_array.hpp>

#include "AnswerFile.h"
#include "BitmapWriter.h"
#include "Compressor.h"
#include "SharedMemory.h"

namespace Kuvo {
namespace Browser {

class ServerResult {
 public:
  typedef Interprocess::Segment Segment;
  typedef Interprocess::String String;

  // `view` is a Boost.GIL view of 8-bit three-channel pixels; a width or
  // height of 0 means no snapshot. Throws the library's bad_alloc when the
  // segment has no room (any file written for the record is removed then).
  template <class View>
  ServerResult(const Segment& segment, const char* url, const char* lastModified, const char* content,
               const View& view)
      : url(segment.get_segment_manager()),
        lastModified(segment.get_segment_manager()),
        content(segment.get_segment_manager()),
        snapshot(segment.get_segment_manager()) {
    boost::shared_array<char> image;
    unsigned long imageSize = 0;
    if (view.width() != 0 && view.height() != 0) {
      unsigned long bitmapSize = 0;
      const boost::shared_array<char> bitmap = BitmapWriter<View>(view)(&bitmapSize);
      image = Compressor(bitmap.get(), bitmapSize)(&imageSize);
    }
    Fill(url, lastModified, content, Snapshot{image ? image.get() : "", imageSize, nullptr});
  }

  // The snapshot field from `file`, closed and complete; the record keeps
  // the file when it names it.
  ServerResult(const Segment& segment, const char* url, const char* lastModified, const char* content,
               AnswerFile& file);

  // Why `view` cannot travel as a packed snapshot (its bitmap file would
  // not fit the 32-bit size field, or is too large for the packer), or ""
  // when it can. Costs nothing: no pixel is read.
  template <class View>
  static std::string SnapshotProblem(const View& view) {
    if (view.width() == 0 || view.height() == 0) {
      return std::string();
    }
    const std::uint64_t size = BitmapWriter<View>::FileSize(view.width(), view.height());
    const std::string pixels = std::to_string(view.width()) + " x " + std::to_string(view.height()) + " pixels";
    if (size > BitmapWriter<View>::kMaxFileSize) {
      return "a bitmap of " + pixels + " does not fit the 32-bit size field";
    }
    if (!Compressor::CanPack(static_cast<unsigned long>(size))) {
      return "a bitmap of " + pixels + " (" + std::to_string(size) + " bytes) is too large to pack";
    }
    return std::string();
  }

  // Writes `size` bytes of `data` (all of it up to its NUL when `size` is 0)
  // to a new AnswerFile; sets `path` to the file's "file:///" URL and
  // returns the bytes written, or returns -1 (leaving no file) on failure.
  long StoreToFile(std::string& path, const char* data, unsigned long size) const;

  // The file behind a URL made by StoreToFile, or "" for any other text.
  static std::string FilePath(const std::string& url) { return AnswerFile::FilePath(url); }

  // Deletes the spill files this record names; for a record that will never
  // reach its reader.
  void DiscardSpillFiles() const;

  String url;
  String lastModified;
  String content;
  String snapshot;

 private:
  // The snapshot field's bytes: in memory, or in `file` when that is set.
  struct Snapshot {
    const char* data;
    unsigned long size;
    AnswerFile* file;
  };

  void Fill(const char* url, const char* lastModified, const char* content, const Snapshot& snapshot);
};

}  // namespace Browser
}  // namespace Kuvo

#endif
