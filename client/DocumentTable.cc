/*
 * Keeps documents in memory under fresh random paths, all behind one mutex. Find hands out a
 * shared pointer, so a reader keeps its copy after Remove has dropped the table's reference.
 */
#include "DocumentTable.h"

#include <utility>

#include "RandomToken.h"

namespace Kuvo {
namespace Client {

std::string DocumentTable::Add(std::string text, std::string contentType) {
  auto document = std::make_shared<const Document>(Document{std::move(text), std::move(contentType)});
  std::lock_guard<std::mutex> lock(mutex_);
  for (;;) {
    std::string path = "/" + RandomToken::Make() + "/document.html";
    // A path that collides with an existing one is not replaced; the loop draws another token, so
    // each document keeps a path of its own.
    if (documents_.emplace(path, document).second) return path;
  }
}

void DocumentTable::Remove(const std::string& path) {
  std::shared_ptr<const Document> removed;  // freed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = documents_.find(path);
  if (found == documents_.end()) return;
  removed = std::move(found->second);
  documents_.erase(found);
}

std::shared_ptr<const DocumentTable::Document> DocumentTable::Find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = documents_.find(path);
  return found == documents_.end() ? nullptr : found->second;
}

}  // namespace Client
}  // namespace Kuvo
