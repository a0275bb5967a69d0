// Kuvo::Browser::BlockRules: the requests of a page that a request's
// options keep from loading:
//   block        URL patterns separated by commas, matched against the
//                whole URL: '*' stands for any run of characters, '?' for
//                one (`*.doubleclick.net/*`, `*.mp4`); documents, frames
//                and redirects included;
//   block_types  resource types separated by commas: image, media, font,
//                stylesheet, script;
//   allowed_domains  host names separated by commas: a network request
//                (http, https, ws, wss, ftp) for any other host, and not
//                below one of them, is blocked, documents included. The
//                address the host connects to is the network policy's
//                business; this narrows by name only.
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
    return Make(Option::Get<Option::Block>(record), Option::Get<Option::BlockTypes>(record),
                Option::Get<Option::AllowedDomains>(record), out, why);
  }
  static bool Make(const std::string& patterns, const std::string& types, const std::string& allowedDomains,
                   BlockRules* out, std::string* why);

  // Whether `text` matches `pattern` as a whole ('*' any run, '?' one
  // character).
  static bool Matches(const std::string& pattern, const std::string& text);

  bool Empty() const { return patterns_.empty() && types_.empty() && allowedDomains_.empty(); }
  // Whether a request of `type` for `url` is blocked.
  bool Blocks(const std::string& url, Type type) const;
  // Whether `url` matches one of the patterns or is outside the allowed
  // domains.
  bool BlocksUrl(const std::string& url) const;
  // Whether `url` is a network URL of a host outside the allowed domains.
  bool OutsideDomains(const std::string& url) const;
  // Whether only some domains are allowed, so that every request must be
  // looked at.
  bool NarrowsDomains() const { return !allowedDomains_.empty(); }
  const std::vector<std::string>& Patterns() const { return patterns_; }
  const std::set<Type>& Types() const { return types_; }

  // The reason of the error answer of the blocked main document `url`.
  std::string BlockedReason(const std::string& url) const;

 private:
  std::vector<std::string> patterns_;
  std::set<Type> types_;
  std::vector<std::string> allowedDomains_;  // lower case, without a trailing dot
};

}  // namespace Browser
}  // namespace Kuvo

#endif
