/*
 * Maps request paths to files in numbered folders placed under one random token per table. Add
 * gives folders one-based numbers that index folders_, and records published names. Resolve reads
 * the root and the published flag under the mutex, checks containment only for unpublished names,
 * then canonicalises.
 */
#include "FolderTable.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "RandomToken.h"

namespace Kuvo {
namespace Client {

namespace {

namespace fs = std::filesystem;

bool IsDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `path` is `root` or lies below it; both are canonical.
bool IsInside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Compares whole components, not characters: with root "/a/b", the path "/a/bc" fails because
  // "bc" differs from "b".
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Whether a '/'-separated segment of `path` is "..".
bool HasParentSegment(const std::string& path) {
  for (std::size_t start = 0; start != std::string::npos;) {
    const std::size_t end = path.find('/', start);
    // Only a whole segment counts: "a/../b" matches, while "a..b" does not.
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
    start = end == std::string::npos ? end : end + 1;
  }
  return false;
}

}  // namespace

FolderTable::FolderTable() : token_(RandomToken::Make()) {}

std::string FolderTable::Prefix(std::size_t n) const { return "/" + token_ + "/" + std::to_string(n) + "/"; }

std::size_t FolderTable::Add(const fs::path& root, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = numbers_.find(root);
  if (found == numbers_.end()) {
    folders_.push_back(Folder{root, {}});
    // The new folder's number is the vector size after the push, so folder n lives at folders_[n -
    // 1].
    found = numbers_.emplace(root, folders_.size()).first;
  }
  folders_[found->second - 1].published.insert(name);
  return found->second;
}

FolderTable::Resolved FolderTable::Resolve(const std::string& requested) const {
  // "/<token>/<n>/<rest>"
  const std::string tokenPart = "/" + token_;
  // The trailing slash is included, so "/<token>x/…" is rejected.
  if (requested.compare(0, tokenPart.size() + 1, tokenPart + "/") != 0) {
    return {404, {}};
  }
  const std::string path = requested.substr(tokenPart.size());
  const std::size_t slash = path.find('/', 1);
  // For the path "/3/a/b", number is "3" and rest is "a/b"; with no slash after the number, rest
  // is empty.
  const std::string number = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);

  fs::path root;
  bool published = false;
  bool known = false;
  // Nine digits at most keeps stoul in range; "0" passes the digit check but fails n >= 1, so
  // known stays false.
  if (IsDigits(number) && number.size() <= 9) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t n = std::stoul(number);
    if (n >= 1 && n <= folders_.size()) {
      known = true;
      root = folders_[n - 1].root;
      published = folders_[n - 1].published.count(rest) > 0;
    }
  }

  // A published name is served whatever it is (a link out of the folder, a
  // name with a backslash): the caller chose that file. Every other path
  // must stay inside the folder.
  if (!published) {
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return {403, {}};
    if (HasParentSegment(path)) return {403, {}};
    if (!known || rest.empty()) return {404, {}};
    if (rest[0] == '/') return {403, {}};
  }

  std::error_code error;
  fs::path real = fs::weakly_canonical(root / rest, error);
  if (error) return {error == std::errc::permission_denied ? 403 : 404, {}};
  // Checked after canonicalisation, so a symbolic link inside the folder that leads out is
  // refused.
  if (!published && !IsInside(real, root)) return {403, {}};
  return {200, std::move(real)};
}

}  // namespace Client
}  // namespace Kuvo
