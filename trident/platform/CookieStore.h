// Kuvo::Platform::CookieStore: the process-wide cookie store of the
// platform, which every browser control of the process shares. It is the
// browser's own store (its default context), so a cookie set here goes with
// every later request to its site from any control.
//
// Main thread only (it calls through the DevTools pipe).
#ifndef KUVO_PLATFORM_COOKIESTORE_H
#define KUVO_PLATFORM_COOKIESTORE_H

#include <string>

namespace Kuvo {
namespace Platform {

class DevToolsPipe;

class CookieStore {
 public:
  // How long one store waits for the browser's answer.
  static constexpr int kTimeoutMs = 10000;

  explicit CookieStore(DevToolsPipe& pipe) : pipe_(pipe) {}

  // Stores the cookie `data` ("name=value"; white space around the name and
  // the value is dropped, and text without "=" is a value without name) as
  // a session cookie for `url`. False when the URL is not one a cookie can
  // belong to, or the browser refused or did not answer.
  bool InternetSetCookie(const std::string& url, const std::string& data);

 private:
  DevToolsPipe& pipe_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
