// NavigationSetup: the request's options turned into the flags, cookies,
// headers and body of a navigation.
#include "NavigationSetup.h"

#include <memory>
#include <sstream>
#include <vector>

#include <log4cplus/loggingmacros.h>

#include "AmbientDispatch.h"
#include "Base64.h"
#include "BrowserHost.h"
#include "CookieStore.h"

using Kuvo::Browser::Option::Get;
using Kuvo::Platform::WebBrowser;
namespace Option = Kuvo::Browser::Option;

NavigationSetup::NavigationSetup(const Options& options, Kuvo::Platform::BrowserHost& host,
                                 const log4cplus::Logger& logger)
    : options_(options), host_(host), logger_(logger) {}

bool NavigationSetup::Start(WebBrowser& browser, const std::string& url, bool apply) const {
  if (apply) {
    ApplyDisable(browser, Get<Option::Disable>(options_));
    ApplyCookies(url, Get<Option::Cookie>(options_));
  }
  std::string headers;
  const std::string& auth = Get<Option::Auth>(options_);
  if (apply && !auth.empty()) {
    headers += "Authorization: Basic " + Kuvo::Platform::Base64Encode(auth) + "\r\n";
  }
  const std::string& post = Get<Option::Post>(options_);
  if (apply && !post.empty()) {
    headers += "Content-Type: application/x-www-form-urlencoded\r\n";
    LOG4CPLUS_INFO(logger_, "POST => " << post);
    return browser.Navigate2(url, kPostFlags, post, headers);
  }
  return browser.Navigate(url, kGetFlags, headers);
}

void NavigationSetup::ApplyDisable(WebBrowser& browser, const std::string& disable) const {
  std::vector<std::string> words;
  if (disable.empty() || !Option::Disable::Parse(disable, words)) {
    return;
  }
  const std::shared_ptr<CAmbientDispatch> ambient = std::make_shared<CAmbientDispatch>();
  ambient->m_downloadFlags = CAmbientDispatch::FlagsFor(words);
  browser.SetAmbientDispatch(ambient);
  browser.OnAmbientPropertyChange(Kuvo::Platform::DISPID_AMBIENT_DLCONTROL);
}

void NavigationSetup::ApplyCookies(const std::string& url, const std::string& cookie) const {
  std::istringstream pieces(cookie);
  for (std::string piece; std::getline(pieces, piece, ';');) {
    if (!piece.empty()) {
      host_.Cookies().InternetSetCookie(url, piece);
    }
  }
}
