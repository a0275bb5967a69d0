// Kuvo::Client::ResultsLog: the file render_client appends one line per
// page to: results.jsonl in the output folder, another file, or standard
// output.
//
// The file is opened once, for appending: nothing in it is truncated. In
// the output folder it is opened relative to the open folder, without
// following a symbolic link and without hanging on a FIFO planted under its
// name; anything but a regular file there is refused.
//
// Append writes a whole line or, when the write fails part-way, cuts the
// file back to where it was, so that no partial line is left for the next
// one to run into.
//
// Thread safety: Append may be called from several threads at once; lines
// never interleave.
#ifndef KUVO_CLIENT_TOOL_RESULTSLOG_H
#define KUVO_CLIENT_TOOL_RESULTSLOG_H

#include <mutex>
#include <string>

namespace Kuvo {
namespace Client {

class ResultsLog {
 public:
  // `file`: "" for results.jsonl in the folder open as `folderFd` (named
  // `folder` in messages), "-" for standard output, else a path. Throws
  // std::runtime_error with a clear message when the file cannot be opened,
  // is a symbolic link (in the folder) or is not a regular file.
  ResultsLog(const std::string& file, int folderFd, const std::string& folder);
  ~ResultsLog();

  ResultsLog(const ResultsLog&) = delete;
  ResultsLog& operator=(const ResultsLog&) = delete;

  // Appends `line` and a line break. Throws std::runtime_error when it
  // cannot.
  void Append(const std::string& line);

  static constexpr const char* kDefaultName = "results.jsonl";

 private:
  int fd_ = -1;
  std::string name_;  // for messages
  std::mutex mutex_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_TOOL_RESULTSLOG_H
