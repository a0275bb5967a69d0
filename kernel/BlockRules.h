// Kuvo::Browser::BlockRules: the requests of a page that a request's
// options keep from loading:
//   block        URL patterns separated by commas, matched against the
//                whole URL: '*' stands for any run of characters, '?' for
//                one (`*.doubleclick.net/*`, `*.mp4`); documents, frames
//                and redirects included;
//   block_types  resource types separated by commas: image, media, font,
//                stylesheet, script.
// A blocked sub-resource is simply not loaded; a blocked main document
// makes the request an error that says so.
#ifndef KUVO_KERNEL_BLOCKRULES_H
#define KUVO_KERNEL_BLOCKRULES_H

#include <set>
#include <string>
#include <vector>

#include "Option.h"

namespace Kuvo {
namespace Browser {

class BlockRules {
 public:
  enum class Type { Document, Image, Media, Font, Stylesheet, Script, Other };

  // The rules of `record`, an option record of either program; false, with
  // the option at fault and why in `*why`, for a pattern with a space or a
  // control character, or an unknown type.
  template <class Record>
  static bool Of(const Record& record, BlockRules* out, std::string* why) {
    return Make(Option::Get<Option::Block>(record), Option::Get<Option::BlockTypes>(record), out, why);
  }
  static bool Make(const std::string& patterns, const std::string& types, BlockRules* out, std::string* why);

  // Whether `text` matches `pattern` as a whole ('*' any run, '?' one
  // character).
  static bool Matches(const std::string& pattern, const std::string& text);

  bool Empty() const { return patterns_.empty() && types_.empty(); }
  // Whether a request of `type` for `url` is blocked.
  bool Blocks(const std::string& url, Type type) const;
  // Whether `url` matches one of the patterns.
  bool BlocksUrl(const std::string& url) const;
  const std::vector<std::string>& Patterns() const { return patterns_; }
  const std::set<Type>& Types() const { return types_; }

  // The reason of the error answer of a blocked main document.
  static std::string BlockedReason(const std::string& url);

 private:
  std::vector<std::string> patterns_;
  std::set<Type> types_;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
