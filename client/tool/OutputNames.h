// Kuvo::Client::OutputNames: the names of a page's files in the output
// folder.
//
// Stem(url) is a lower-case ASCII slug of the URL's host (with port) and
// path (letters, digits and single '-', at most kMaxSlug characters, "page"
// when nothing is left), then '-' and 16 hex digits of the 64-bit FNV-1a
// hash of the whole URL. User names and passwords, queries and fragments
// never appear in the slug (the hash covers them). %XX escapes are decoded
// before the slug is taken; a '%' that does not start one is an ordinary
// character. A stem is the same for a URL on every run and every machine,
// and holds only [a-z0-9-], so no file name made from it can leave the
// folder or hide.
//
// Claim(url) hands out Stem(url) the first time, then "<stem>-2",
// "<stem>-3", ... so that no two answers of one writer share files.
//
// Thread safety: Stem is a pure function; Claim may be called from several
// threads at once.
#ifndef KUVO_CLIENT_TOOL_OUTPUTNAMES_H
#define KUVO_CLIENT_TOOL_OUTPUTNAMES_H

#include <cstddef>
#include <mutex>
#include <set>
#include <string>

namespace Kuvo {
namespace Client {

class OutputNames {
 public:
  static constexpr std::size_t kMaxSlug = 60;

  static std::string Stem(const std::string& url);

  // Stem(url), or its first numbered variant not handed out before.
  std::string Claim(const std::string& url);

 private:
  std::mutex mutex_;
  std::set<std::string> claimed_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_TOOL_OUTPUTNAMES_H
