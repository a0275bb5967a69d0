// Kuvo::Client::AtomicFile: writes whole files into a directory so that no
// half-written file is ever visible under its final name.
//
// Write creates a fresh temporary name inside the directory (hidden,
// exclusive create, symbolic links not followed), fills it, syncs it and
// renames it over the final name. After a crash the final name holds the
// old file or the whole new one; a symbolic link planted under the final
// name is replaced, never written through. On failure the temporary file
// is removed and nothing under the final name changes.
//
// All work is relative to a directory the caller has open, so a directory
// renamed or replaced by a link meanwhile cannot redirect it. `name` must
// be a plain file name (no '/'); the caller chooses safe names.
//
// Thread safety: all functions may be called from several threads at once,
// also on one directory; temporary names never collide within the process.
#ifndef KUVO_CLIENT_TOOL_ATOMICFILE_H
#define KUVO_CLIENT_TOOL_ATOMICFILE_H

#include <cstddef>
#include <string>

namespace Kuvo {
namespace Client {

class AtomicFile {
 public:
  // Writes `size` bytes at `data` to `name` in the directory open as
  // `dirFd`; returns an empty string, or the reason it failed, naming the
  // file as "<dirName>/<name>".
  static std::string Write(int dirFd, const std::string& dirName, const std::string& name, const char* data,
                           std::size_t size);

  // Write for a path: its folder ("." when it names none) is opened for
  // this one write.
  static std::string WritePath(const std::string& path, const char* data, std::size_t size);

  // Whether a file can be created in the directory open as `dirFd`, tried
  // by creating and removing one (which proves more than access(2) can:
  // read-only mounts, quotas, ACLs). Returns 0 or the errno of the failure.
  static int ProbeCreate(int dirFd);
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_TOOL_ATOMICFILE_H
