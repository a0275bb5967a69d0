#include "UpstreamProxy.h"

#include <stdexcept>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace Kuvo {
namespace Client {

UpstreamProxy UpstreamProxy::Parse(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  UpstreamProxy proxy;
  if (scheme == "http") {
    proxy.kind = Kind::Http;
  } else if (scheme == "socks5") {
    proxy.kind = Kind::Socks5;
  } else {
    throw std::invalid_argument("\"" + text + "\": the proxy must be an http:// or socks5:// URL");
  }
  // QUrl gives port -1 when the URL names none, so a missing port is refused.
  if (!url.isValid() || url.host().isEmpty() || url.port() <= 0 || (!url.path().isEmpty() && url.path() != "/") ||
      url.hasQuery() || url.hasFragment()) {
    throw std::invalid_argument("\"" + text + "\": the proxy must be given as scheme://host:port");
  }
  proxy.host = url.host().toStdString();
  proxy.port = static_cast<unsigned short>(url.port());
  if (!url.userName().isEmpty()) {
    if (proxy.kind == Kind::Socks5) {
      throw std::invalid_argument("\"" + text + "\": a socks5 proxy with a user name is not supported");
    }
    const QByteArray credentials = (url.userName(QUrl::FullyDecoded) + ":" + url.password(QUrl::FullyDecoded)).toUtf8();
    proxy.authorization = "Basic " + credentials.toBase64().toStdString();
  }
  return proxy;
}

std::string UpstreamProxy::Name() const {
  const std::string scheme = kind == Kind::Socks5 ? "socks5" : "http";
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return scheme + "://" + shown + ":" + std::to_string(port);
}

std::string UpstreamProxy::ConnectRequest(const std::string& target) const {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
  return request + "\r\n";
}

}  // namespace Client
}  // namespace Kuvo
