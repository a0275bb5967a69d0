// Kuvo::Browser::AnswerFile: a new owner-only file "<tmp>/_BWIMPL_XXXXXX"
// (tmp: $TMPDIR when it is an absolute path of a writable folder, in
// canonical form; /tmp otherwise) for a field of an answer that should sit
// neither in memory nor in the result record: a packed image or document
// too large for the record, or a printed page written as it is made.
//
// The file is removed when the object goes unless Keep() handed it to the
// record's reader, who deletes it after reading. Not thread-safe.
#ifndef KUVO_KERNEL_ANSWERFILE_H
#define KUVO_KERNEL_ANSWERFILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kuvo {
namespace Browser {

class AnswerFile {
 public:
  // Throws std::system_error when no file can be made.
  AnswerFile();
  ~AnswerFile();
  AnswerFile(const AnswerFile&) = delete;
  AnswerFile& operator=(const AnswerFile&) = delete;

  // Appends `size` bytes; false when they could not all be written (the
  // file is then left as it is and every later write fails too).
  bool Write(const char* data, std::size_t size);
  // Appends the whole file at `path`; false as for Write or when it cannot
  // be read.
  bool Append(const std::string& path);
  // Closes the file for writing; false when a write failed or the close did.
  bool Close();
  // Reads the whole file into `out`; false on failure.
  bool ReadAll(std::string* out) const;

  const std::string& Path() const { return path_; }
  // "file:///" followed by the path: how a record names the file.
  std::string Url() const;
  std::uint64_t Size() const { return size_; }
  // The file outlives this object; its reader deletes it.
  void Keep() { kept_ = true; }

  // The file behind a URL made by Url() ("file:///" followed by an absolute
  // path whose file name begins with "_BWIMPL_"), or "" for any other text.
  static std::string FilePath(const std::string& url);

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool good_ = true;
  bool kept_ = false;
};

}  // namespace Browser
}  // namespace Kuvo

#endif  // KUVO_KERNEL_ANSWERFILE_H
