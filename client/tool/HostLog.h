// Kuvo::Client::HostLog: the file where the hosts of one render_client run
// write what they log and print, <folder>/hosts.log, so that the terminal
// shows only the tool's own lines.
//
// The constructor replaces the file of an earlier run with a new, empty one
// (a symbolic link in its place is removed, never written through); the
// hosts get its descriptor as their standard output and error, and its path
// as their log file.
//
// Each host logs its stop when the tool asks it to end; `MarkStopping`
// records where in the file that began, so that those lines, caused by the
// tool itself, can be told apart. Once the hosts have ended, `Warned` says
// whether a host logged at WARN or above apart from them, and the
// destructor removes the file when it holds nothing else, so a good run
// leaves none.
//
// Thread safety: none; one run's thread uses it.
#ifndef KUVO_CLIENT_TOOL_HOSTLOG_H
#define KUVO_CLIENT_TOOL_HOSTLOG_H

#include <sys/types.h>

#include <string>

namespace Kuvo {
namespace Client {

class HostLog {
 public:
  static constexpr const char* kFileName = "hosts.log";

  // Creates <folder>/hosts.log; throws std::runtime_error when it cannot.
  explicit HostLog(const std::string& folder);
  ~HostLog();

  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // Open for appending; the hosts inherit it as descriptors 1 and 2.
  int Descriptor() const { return fd_; }
  // As the user named the folder, for messages.
  const std::string& Path() const { return path_; }
  // For the hosts, which may run elsewhere than the tool's folder.
  const std::string& AbsolutePath() const { return absolutePath_; }

  // The tool asks its hosts to stop from here on. Only the first call counts.
  void MarkStopping();

  // Whether the file holds a line at WARN, ERROR or FATAL other than a stop
  // line written after MarkStopping.
  bool Warned() const { return Scan(true).warned; }

 private:
  struct Contents {
    bool warned = false;  // a line at WARN or above, other than a stop line
    bool news = false;    // any line other than a stop line
  };
  // Reads until the answer is known: to the first warning, or with
  // `forWarning` false to the first line that is news.
  Contents Scan(bool forWarning) const;

  std::string path_;
  std::string absolutePath_;
  int fd_ = -1;
  off_t stoppingAt_ = -1;  // file size when the stop began; -1: not yet
};

}  // namespace Client
}  // namespace Kuvo

#endif
