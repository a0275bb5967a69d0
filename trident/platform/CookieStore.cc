/*
 * Turns a "name=value" text into one cookie for the URL and stores it with Storage.setCookies,
 * waiting for the browser's answer through a blocking Call on the shared DevTools pipe.
 */
#include "CookieStore.h"

#include <boost/algorithm/string/trim.hpp>
#include <nlohmann/json.hpp>

#include "DevToolsPipe.h"

namespace Kuvo {
namespace Platform {

bool CookieStore::InternetSetCookie(const std::string& url, const std::string& data) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return false;
  }
  const std::string::size_type equals = data.find('=');
  std::string name = equals == std::string::npos ? std::string() : data.substr(0, equals);
  // Text without "=" becomes the whole value with an empty name: "abc" gives name "" and value
  // "abc", while " a = b=c" gives "a" and "b=c" after trimming.
  std::string value = equals == std::string::npos ? data : data.substr(equals + 1);
  boost::algorithm::trim(name);
  boost::algorithm::trim(value);
  const nlohmann::json cookie = {{"name", name}, {"value", value}, {"url", url}};
  return pipe_.Call("Storage.setCookies", {{"cookies", nlohmann::json::array({cookie})}}, "", kTimeoutMs)
      .has_value();
}

}  // namespace Platform
}  // namespace Kuvo
