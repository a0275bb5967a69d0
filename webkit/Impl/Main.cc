#include "Main.h"

#include <cstdlib>

#include <QApplication>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "ConnectGuard.h"
#include "Configurator.h"
#include "Initializer.h"
#include "ServerMain.h"

namespace {

// Without a display the host renders through Qt's off-screen platform.
void ChooseOffscreenWithoutDisplay() {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
}

// Every connection goes through the configured proxy: the pages' network
// managers are told to use it, and the connect guard refuses any other
// address (WebSockets, and loopback, which Qt's application proxy skips).
// False when the proxy's host is not an IP address the guard can hold.
bool UseConfiguredProxy() {
  const Kuvo::Browser::Configurator* configurator = Kuvo::Browser::Configurator::instance.get();
  if (configurator == nullptr || configurator->Proxy().empty()) return true;
  const QUrl proxy(QString::fromStdString(configurator->Proxy()));
  QNetworkProxy::setApplicationProxy(
      QNetworkProxy(QNetworkProxy::Socks5Proxy, proxy.host(), static_cast<quint16>(proxy.port())));
  return ConnectGuard::Arm(proxy.host().toStdString(), proxy.port());
}

}  // namespace

int Main(int argc, char** argv) {
  Kuvo::Browser::Initializer::InitServerMain(argc, argv);
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  ChooseOffscreenWithoutDisplay();
  int code = 0;
  {
    QApplication application(argc, argv);
    if (!UseConfiguredProxy()) {
      LOG4CPLUS_FATAL(root, "The proxy's host must be an IP address: " << Kuvo::Browser::Configurator::instance->Proxy());
      return 1;
    }
    new QMainRequestHandler();  // deletes itself once the host is idle
    code = application.exec();
    LOG4CPLUS_INFO(root, "Exit Main: " << code);
  }
  return code;
}

int main(int argc, char** argv) { return Main(argc, argv); }
