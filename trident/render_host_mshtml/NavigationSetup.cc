// NavigationSetup: the request's options turned into the flags, cookies,
// headers and body of a navigation.
#include "NavigationSetup.h"

#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <log4cplus/loggingmacros.h>

#include "AmbientDispatch.h"
#include "Base64.h"
#include "BlockRules.h"
#include "BrowserHost.h"
#include "CookieStore.h"

using Kuvo::Browser::Option::Get;
using Kuvo::Platform::WebBrowser;
namespace Option = Kuvo::Browser::Option;

// The options and the host are held by reference, while the logger is stored as its own value.
NavigationSetup::NavigationSetup(const Options& options, Kuvo::Platform::BrowserHost& host,
                                 const log4cplus::Logger& logger)
    : options_(options), host_(host), logger_(logger) {}

// The disable flags, the cookies and the blocking rules are set before the navigation starts. When
// `apply` is false, the headers stay empty and the navigation is a GET, even when a post body is
// set.
bool NavigationSetup::Start(WebBrowser& browser, const std::string& url, bool apply) const {
  if (apply) {
    ApplyDisable(browser, Get<Option::Disable>(options_));
    ApplyCookies(url, Get<Option::Cookie>(options_));
    // A blocking failure stops before any header is built, but the flags and cookies already set
    // stay in place.
    if (!ApplyBlocking(browser)) return false;
  }
  std::string headers;
  std::string extra;
  if (apply) {
    // `headers` receives only the Authorization line and `extra` the request's own headers.
    if (!IdentityHeaders(headers, extra)) return false;
    const std::string& agent = Get<Option::UserAgent>(options_);
    if (!agent.empty()) browser.SetUserAgent(agent);
  }
  // The request's own headers come last: one of a name sent before
  // replaces it.
  const std::string& post = Get<Option::Post>(options_);
  if (apply && !post.empty()) {
    headers += "Content-Type: application/x-www-form-urlencoded\r\n";
    LOG4CPLUS_INFO(logger_, "POST => " << post);
    return browser.Navigate2(url, kPostFlags, post, headers + extra);
  }
  // This path is also taken whenever `apply` is false.
  return browser.Navigate(url, kGetFlags, headers + extra);
}

bool NavigationSetup::IdentityHeaders(std::string& auth, std::string& extra) const {
  const std::string& credentials = Get<Option::Auth>(options_);
  std::vector<std::pair<std::string, std::string>> headers;
  std::string why;
  // The credentials, headers and user agent are checked together. On failure, `why` holds the
  // reason and nothing is sent.
  if (!Option::CheckIdentity(credentials, Get<Option::Headers>(options_), Get<Option::UserAgent>(options_), headers,
                             &why)) {
    LOG4CPLUS_WARN(logger_, "NavigationSetup => option " << why);
    return false;
  }
  if (!credentials.empty()) {
    // `auth` is written only when credentials exist; "u:p" gives "Authorization: Basic dTpw\r\n".
    auth = "Authorization: Basic " + Kuvo::Platform::Base64Encode(credentials) + "\r\n";
  }
  for (const auto& header : headers) {
    // The pair ("X-A", "1") becomes "X-A: 1\r\n".
    extra += header.first + ": " + header.second + "\r\n";
  }
  return true;
}

bool NavigationSetup::ApplyBlocking(WebBrowser& browser) const {
  Kuvo::Browser::BlockRules rules;
  std::string why;
  if (!Kuvo::Browser::BlockRules::Of(options_, &rules, &why)) {
    LOG4CPLUS_WARN(logger_, "NavigationSetup => option " << why);
    return false;
  }
  // With no rules, SetBlocking is never called.
  if (rules.Empty()) return true;
  typedef Kuvo::Browser::BlockRules::Type Type;
  // This table is used twice: it filters the listed resource types, and inside the callback it
  // turns the browser's type name back into a rule type.
  const std::pair<Type, const char*> names[] = {{Type::Image, "Image"},
                                                {Type::Media, "Media"},
                                                {Type::Font, "Font"},
                                                {Type::Stylesheet, "Stylesheet"},
                                                {Type::Script, "Script"}};
  WebBrowser::Blocking blocking{};
  blocking.urlPatterns = rules.Patterns();
  for (const auto& name : names) {
    if (rules.Types().count(name.first) > 0) blocking.resourceTypes.push_back(name.second);
  }
  blocking.everyRequest = rules.NarrowsDomains();
  // The callback captures the rules and the table by value, so it outlives this call. "Document"
  // maps to Document, a name in the table such as "Font" maps to its own type, and any other name
  // maps to Other.
  blocking.blocks = [rules, names](const std::string& url, const std::string& resourceType) {
    Type type = resourceType == "Document" ? Type::Document : Type::Other;
    for (const auto& name : names) {
      if (resourceType == name.second) type = name.first;
    }
    return rules.Blocks(url, type);
  };
  return browser.SetBlocking(std::move(blocking));
}

void NavigationSetup::ApplyDisable(WebBrowser& browser, const std::string& disable) const {
  std::vector<std::string> words;
  // An empty or unparsable value sets no ambient dispatch, so the control keeps its own download
  // flags.
  if (disable.empty() || !Option::Disable::Parse(disable, words)) {
    return;
  }
  const std::shared_ptr<CAmbientDispatch> ambient = std::make_shared<CAmbientDispatch>();
  ambient->m_downloadFlags = CAmbientDispatch::FlagsFor(words);
  browser.SetAmbientDispatch(ambient);
  // This notice makes the control reread the download-control flags from the new ambient dispatch.
  browser.OnAmbientPropertyChange(Kuvo::Platform::DISPID_AMBIENT_DLCONTROL);
}

void NavigationSetup::ApplyCookies(const std::string& url, const std::string& cookie) const {
  std::istringstream pieces(cookie);
  // Pieces are neither trimmed nor checked, and empty ones are skipped: "a=1;;b=2" sets "a=1" and
  // "b=2", while "a=1; b=2" sets " b=2" with its leading space.
  for (std::string piece; std::getline(pieces, piece, ';');) {
    if (!piece.empty()) {
      host_.Cookies().InternetSetCookie(url, piece);
    }
  }
}
