// Benchmark support: the local pages the peer comparisons render.
#ifndef KUVO_BENCH_DOCUMENTATIONPAGES_H
#define KUVO_BENCH_DOCUMENTATIONPAGES_H

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace Kuvo {
namespace Bench {

// Copies 20 documentation pages of this machine (HTML files of 4 KiB to
// 256 KiB under /usr/share/doc, by path order) into `root` as doc0.html,
// doc1.html, ...; answers their names. Every benchmark that uses them
// renders the same pages.
inline std::vector<std::string> CopyDocumentationPages(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  for (const auto& entry :
       fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && entry.path().extension() == ".html" && entry.file_size() >= 4096 &&
        entry.file_size() <= 262144) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < found.size() && names.size() < 20; ++i) {
    const std::string name = "doc" + std::to_string(names.size()) + ".html";
    fs::copy_file(found[i], root + "/" + name);
    names.push_back(name);
  }
  return names;
}

}  // namespace Bench
}  // namespace Kuvo

#endif
