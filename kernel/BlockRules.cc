/*
 * Turns the three comma-separated option strings into a BlockRules value and answers, per request,
 * whether it is blocked. Make checks every piece before moving the result into `*out`, so a failed
 * call leaves `*out` as it was. A request is blocked when its type is in the type set, when its
 * whole URL matches a wildcard pattern, or when it is a network URL whose host is neither an
 * allowed domain nor below one.
 */
#include "BlockRules.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace Kuvo {
namespace Browser {

namespace {

// The pieces of `text` between commas, without the spaces around them;
// empty pieces are dropped.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  // The loop runs once past the last comma so the final piece is read: "a, b," gives "a", "b" and
  // an empty piece that is dropped; only spaces are trimmed, not tabs.
  while (start <= text.size()) {
    const std::string::size_type end = std::min(text.find(',', start), text.size());
    const std::string piece = text.substr(start, end - start);
    const std::string::size_type first = piece.find_first_not_of(' ');
    if (first != std::string::npos) pieces.push_back(piece.substr(first, piece.find_last_not_of(' ') - first + 1));
    start = end + 1;
  }
  return pieces;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The host of a network URL (http, https, ws, wss, ftp), lower case and
// without a trailing dot; nullopt for other schemes, which reach no host.
std::optional<std::string> NetworkHost(const std::string& url) {
  const std::string::size_type colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = Lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp") {
    return std::nullopt;
  }
  const std::string::size_type start = colon + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#\\", start) - start);
  authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  std::string host = !authority.empty() && authority[0] == '[' ? authority.substr(0, authority.find(']') + 1)
                                         : authority.substr(0, authority.find(':'));
  host = Lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// Whether a host name is plain enough to compare: letters, digits, '-', '_'
// and dots.
bool PlainName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// Only these five words are accepted, so Document and Other can never enter the type set.
const std::pair<const char*, BlockRules::Type> kTypeNames[] = {
    {"image", BlockRules::Type::Image},           {"media", BlockRules::Type::Media},
    {"font", BlockRules::Type::Font},             {"stylesheet", BlockRules::Type::Stylesheet},
    {"script", BlockRules::Type::Script},
};

}  // namespace

bool BlockRules::Make(const std::string& patterns, const std::string& types, const std::string& allowedDomains,
                      BlockRules* out, std::string* why) {
  BlockRules rules;
  std::string problem;
  // Domains are checked first, then patterns, then types; the first problem stops every later
  // check, so `*why` names one option.
  for (const std::string& piece : Pieces(allowedDomains)) {
    std::string name = Lower(piece);
    // Dropping the trailing dot makes the name comparable with what NetworkHost returns; a lone
    // "." becomes empty and is refused.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!PlainName(name)) {
      problem = std::string(Option::AllowedDomains::Key()) + ": \"" + piece + "\" is not a host name";
      break;
    }
    rules.allowedDomains_.push_back(name);
  }
  for (const std::string& pattern : Pieces(patterns)) {
    if (!problem.empty()) break;
    // Bytes from 0x80 up pass because the lambda sees them unsigned; only space, ASCII controls
    // and DEL are refused.
    const bool plain = std::none_of(pattern.begin(), pattern.end(),
                                    [](unsigned char c) { return c <= ' ' || c == 0x7f; });
    if (!plain) {
      problem = std::string(Option::Block::Key()) + ": a space or control character in \"" + pattern + "\"";
      break;
    }
    rules.patterns_.push_back(pattern);
  }
  for (const std::string& word : Pieces(types)) {
    if (!problem.empty()) break;
    const auto known = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                     [&word](const auto& entry) { return word == entry.first; });
    if (known == std::end(kTypeNames)) {
      problem = std::string(Option::BlockTypes::Key()) + ": unknown type \"" + word +
                "\" (use image, media, font, stylesheet, script)";
      break;
    }
    rules.types_.insert(known->second);
  }
  if (!problem.empty()) {
    if (why != nullptr) *why = problem;
    return false;
  }
  *out = std::move(rules);
  return true;
}

// Iterative, with one point to go back to: linear in practice, and no
// recursion for a hostile pattern of many stars.
bool BlockRules::Matches(const std::string& pattern, const std::string& text) {
  // `star` is the last '*' seen and `resume` the text position it currently covers up to; on a
  // mismatch the star swallows one more character. Example: "*.mp4" against "a.mp4": '.' fails on
  // 'a', the star takes 'a', then the rest matches.
  std::string::size_type p = 0, t = 0;
  std::string::size_type star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool BlockRules::BlocksUrl(const std::string& url) const {
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&url](const std::string& pattern) { return Matches(pattern, url); }) ||
         OutsideDomains(url);
}

bool BlockRules::OutsideDomains(const std::string& url) const {
  // With no allowed domains nothing is outside, and a URL without a network host is never outside.
  if (allowedDomains_.empty()) return false;
  const std::optional<std::string> host = NetworkHost(url);
  if (!host) return false;
  return std::none_of(allowedDomains_.begin(), allowedDomains_.end(), [&host](const std::string& domain) {
    // A suffix counts only at a label boundary: for "example.com", "cdn.example.com" passes but
    // "badexample.com" does not, since the byte before the suffix must be a dot.
    return *host == domain || (host->size() > domain.size() && host->compare(host->size() - domain.size(), domain.size(), domain) == 0 &&
                               (*host)[host->size() - domain.size() - 1] == '.');
  });
}

bool BlockRules::Blocks(const std::string& url, Type type) const { return types_.count(type) > 0 || BlocksUrl(url); }

std::string BlockRules::BlockedReason(const std::string& url) const {
  // The domain check comes first, so a URL that also matches a pattern is reported under
  // allowed_domains; any other URL is reported under block.
  if (OutsideDomains(url)) {
    return std::string(Option::AllowedDomains::Key()) + ": the page's document is outside the allowed domains (" + url + ")";
  }
  return std::string(Option::Block::Key()) + ": the page's document is blocked (" + url + ")";
}

}  // namespace Browser
}  // namespace Kuvo
