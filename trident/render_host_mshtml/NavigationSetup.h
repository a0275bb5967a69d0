// NavigationSetup: starts a frame's navigation with its request's options.
//
// When the options apply (the request's own navigation, not about:blank):
// `disable` becomes the control's download-control flag word through an
// ambient dispatch, each piece of `cookie` (split at ';') is set for the URL
// in the host's cookie store, `auth` becomes a basic Authorization header
// and `headers` further headers (both of the top-level request), `user_agent`
// the page's user agent, and a non-empty `post` makes the top-level request
// a form POST of exactly those bytes. A value that may not go into a header
// is logged at WARN and the navigation does not start. Otherwise the navigation is a plain GET. A GET never reads
// the cache, a POST neither reads nor writes it. The flags and cookies are
// set before the navigation starts; the headers and the body go with its
// top-level request only.
//
// Main thread only. It keeps references to the frame's options and the
// host, which must outlive it; make one per navigation.
#ifndef KUVO_MSHTML_NAVIGATIONSETUP_H
#define KUVO_MSHTML_NAVIGATIONSETUP_H

#include <string>

#include <log4cplus/logger.h>

#include "Option.h"
#include "WebBrowser.h"

namespace Kuvo {
namespace Platform {
class BrowserHost;
}
}  // namespace Kuvo

class NavigationSetup {
 public:
  typedef Kuvo::Browser::Option::RecordOf<Kuvo::Browser::Option::TridentOptions>::Type Options;

  static constexpr long kGetFlags = Kuvo::Platform::WebBrowser::navNoReadFromCache;
  static constexpr long kPostFlags =
      Kuvo::Platform::WebBrowser::navNoReadFromCache | Kuvo::Platform::WebBrowser::navNoWriteToCache;

  NavigationSetup(const Options& options, Kuvo::Platform::BrowserHost& host, const log4cplus::Logger& logger);

  // Starts loading `url` in `browser`, with the request's options when
  // `apply`; false when the browser did not start it.
  bool Start(Kuvo::Platform::WebBrowser& browser, const std::string& url, bool apply) const;

 private:
  void ApplyDisable(Kuvo::Platform::WebBrowser& browser, const std::string& disable) const;
  void ApplyCookies(const std::string& url, const std::string& cookie) const;
  // Has the control refuse what the request's `block` and `block_types`
  // name; false, logged, for rules that do not parse or a browser that did
  // not take them.
  bool ApplyBlocking(Kuvo::Platform::WebBrowser& browser) const;
  // The Authorization line of `auth` and the lines of `headers` ("Name:
  // value\r\n" each); false, logged, for a value that may not go into a
  // header.
  bool IdentityHeaders(std::string& auth, std::string& extra) const;

  const Options& options_;
  Kuvo::Platform::BrowserHost& host_;
  log4cplus::Logger logger_;
};

#endif
