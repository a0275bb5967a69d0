// CanonicalUrl: one text form for the URLs a frame compares, so that the
// URL a request was written with and the one the browser reports for it
// compare equal: scheme and host in lower case, the scheme's default port
// and an empty port dropped, an empty path of a web URL written "/", dot
// segments resolved, the fragment dropped, and percent-encoding made
// uniform (upper-case hex digits, unreserved characters decoded, bytes
// that may not stand in a URL encoded).
//
// Texts without "scheme:" are only re-encoded; no input fails. Stateless;
// any thread.
#ifndef KUVO_MSHTML_CANONICALURL_H
#define KUVO_MSHTML_CANONICALURL_H

#include <string>

class CanonicalUrl {
 public:
  static std::string Of(const std::string& url);

  // Whether `a` and `b` are the same URL in canonical form.
  static bool Same(const std::string& a, const std::string& b) { return Of(a) == Of(b); }

 private:
  static std::string Encoding(const std::string& text);
  static std::string WithoutDotSegments(const std::string& path);
};

#endif
