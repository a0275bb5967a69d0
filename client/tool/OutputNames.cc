#include "OutputNames.h"

#include <cstdio>

#include "AsciiChars.h"
#include "PercentEscapes.h"

namespace Kuvo {
namespace Client {

namespace {

// FNV-1a, all 64 bits: cut to 32, pages of one site collided.
unsigned long long Fnv1a64(const std::string& text) {
  unsigned long long hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The host (with port) and path of `url`: no scheme, no leading slashes,
// no user name or password, no query, no fragment.
std::string HostAndPath(const std::string& url) {
  std::size_t start = 0;
  if (!url.empty() && Ascii::IsLetter(url[0])) {
    std::size_t at = 1;
    while (at < url.size() && (Ascii::IsLetter(url[at]) || Ascii::IsDigit(url[at]) || url[at] == '+' ||
                               url[at] == '-' || url[at] == '.')) {
      ++at;
    }
    // "host:8080" is a host and port, not a scheme.
    if (at < url.size() && url[at] == ':' && !(at + 1 < url.size() && Ascii::IsDigit(url[at + 1]))) {
      start = at + 1;
    }
  }
  while (start < url.size() && url[start] == '/') {
    ++start;
  }
  std::string rest = url.substr(start, url.find_first_of("?#", start) - start);
  const std::size_t at = rest.rfind('@', rest.find('/'));
  if (at != std::string::npos) {
    rest.erase(0, at + 1);
  }
  return rest;
}

}  // namespace

std::string OutputNames::Stem(const std::string& url) {
  // A stray '%' stays as it is, so that such URLs keep their files' names.
  const std::string rest = PercentEscapes::DecodeValid(HostAndPath(url));
  std::string slug;
  for (std::size_t i = 0; i < rest.size() && slug.size() <= kMaxSlug; ++i) {
    const char c = Ascii::Lower(rest[i]);
    if ((c >= 'a' && c <= 'z') || Ascii::IsDigit(c)) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  if (slug.size() > kMaxSlug) {
    slug.resize(kMaxSlug);
  }
  while (!slug.empty() && slug.back() == '-') {
    slug.pop_back();
  }
  if (slug.empty()) {
    slug = "page";
  }
  char suffix[24];
  std::snprintf(suffix, sizeof(suffix), "-%016llx", Fnv1a64(url));
  return slug + suffix;
}

std::string OutputNames::Claim(const std::string& url) {
  const std::string stem = Stem(url);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string claimed = stem;
  for (int copy = 2; !claimed_.insert(claimed).second; ++copy) {
    claimed = stem + "-" + std::to_string(copy);
  }
  return claimed;
}

}  // namespace Client
}  // namespace Kuvo
