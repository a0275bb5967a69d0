/*
 * Each handle owns one entry of a DocumentTable. The destructor and move assignment call Remove,
 * which asks the table to drop the path if the table still exists, then empties the handle. A move
 * hands over the table pointer, path and URL and leaves the source empty, so only one handle ever
 * removes the entry.
 */
#include "PublishedDocument.h"

#include <utility>

namespace Kuvo {
namespace Client {

PublishedDocument::PublishedDocument(std::weak_ptr<DocumentTable> table, std::string path, std::string url)
    : table_(std::move(table)), path_(std::move(path)), url_(std::move(url)) {}

PublishedDocument::~PublishedDocument() { Remove(); }

PublishedDocument::PublishedDocument(PublishedDocument&& other) noexcept
    : table_(std::move(other.table_)), path_(std::move(other.path_)), url_(std::move(other.url_)) {
  other.table_.reset();
  other.path_.clear();
  other.url_.clear();
}

PublishedDocument& PublishedDocument::operator=(PublishedDocument&& other) noexcept {
  if (this != &other) {
    // The document this handle already publishes is dropped before the other's is taken over.
    Remove();
    table_ = std::move(other.table_);
    path_ = std::move(other.path_);
    url_ = std::move(other.url_);
    other.table_.reset();
    other.path_.clear();
    other.url_.clear();
  }
  return *this;
}

void PublishedDocument::Remove() {
  if (const std::shared_ptr<DocumentTable> table = table_.lock()) table->Remove(path_);
  table_.reset();
  path_.clear();
  url_.clear();
}

}  // namespace Client
}  // namespace Kuvo
