/*
 * A unique folder is made with mkdtemp under the system's temporary directory, or /tmp when that
 * cannot be found, and the destructor removes it with everything inside. With Owner::Pid the
 * folder name carries this process's id, and folders of the same prefix whose process has ended
 * are swept away first.
 */
#include "RunFolder.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "StaleObjects.h"

namespace Kuvo {
namespace Client {

namespace {

// Removes "<prefix><pid>-…" folders in `parent` whose process has ended.
void RemoveDeadOwners(const std::string& parent, const std::string& prefix) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    // This keeps only names that begin with the prefix.
    if (name.rfind(prefix, 0) != 0) continue;
    const std::size_t dash = name.find('-', prefix.size());
    // For prefix "kuvo-", the name "kuvo-1234-ab12Cd" gives pid "1234". A name with no dash after
    // the pid, or whose pid is empty, has a non-digit or runs past nine digits, is skipped, and
    // nine digits always fit in stol.
    const std::string pid = name.substr(prefix.size(), dash - prefix.size());
    if (dash == std::string::npos || pid.empty() || pid.size() > 9 ||
        pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (!Interprocess::ProcessExists(std::stol(pid))) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

RunFolder::RunFolder(const std::string& prefix, Owner owner) {
  std::error_code error;
  const std::string temp = std::filesystem::temp_directory_path(error).string();
  const std::string parent = error ? std::string("/tmp") : temp;
  std::string pattern = parent + "/" + prefix;
  if (owner == Owner::Pid) {
    RemoveDeadOwners(parent, prefix);
    pattern += std::to_string(::getpid()) + "-";
  }
  pattern += "XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder in " + parent);
  }
  path_ = pattern;
}

RunFolder::~RunFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void RunFolder::ServeAsRuntimeDirectory() const {
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
}

}  // namespace Client
}  // namespace Kuvo
