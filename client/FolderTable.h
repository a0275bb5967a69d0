// Kuvo::Client::FolderTable: the folders a LocalFileServer publishes, and
// what a request path names in them.
//
// Folders are numbered from 1 in the order they are first added, under a
// secret first path segment: a RandomToken, one per table. Other local users can reach the loopback port, but cannot
// guess the URLs of our files. Resolve takes a percent-decoded request path
// "/<token>/<n>/<rest>" and answers the file to send (its real path,
// symbolic links resolved) or the status to answer instead: 404 for a wrong
// token, an unknown folder or a missing file; 403 for any way out of the
// folder (a ".." segment, a backslash, a NUL, an absolute rest, a link that
// leads out). A name given to Add is served whatever it is, also a link out
// of its folder, because the caller chose that file.
//
// Thread safety: Add and Resolve may be called from any thread.
#ifndef KUVO_CLIENT_FOLDERTABLE_H
#define KUVO_CLIENT_FOLDERTABLE_H

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Kuvo {
namespace Client {

class FolderTable {
 public:
  // What a request path names: the file to send when status is 200.
  struct Resolved {
    int status;
    std::filesystem::path file;
  };

  // Throws std::system_error when the system has no random bytes to give.
  FolderTable();

  FolderTable(const FolderTable&) = delete;
  FolderTable& operator=(const FolderTable&) = delete;

  // "/<token>/<n>/", the path prefix of folder n.
  std::string Prefix(std::size_t n) const;

  // The number of the folder `root` (canonical), adding it when new; its
  // file `name` becomes servable even when it is a link out of the folder.
  std::size_t Add(const std::filesystem::path& root, const std::string& name);

  // `requested` is the percent-decoded request path, starting with '/'.
  Resolved Resolve(const std::string& requested) const;

 private:
  struct Folder {
    std::filesystem::path root;       // canonical
    std::set<std::string> published;  // names given to Add
  };

  const std::string token_;
  mutable std::mutex mutex_;  // guards folders_ and numbers_
  std::vector<Folder> folders_;
  std::map<std::filesystem::path, std::size_t> numbers_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_FOLDERTABLE_H
