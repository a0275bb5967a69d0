#include "Main.h"

#include <cstdlib>

#include <QApplication>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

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

}  // namespace

int Main(int argc, char** argv) {
  Kuvo::Browser::Initializer::InitServerMain(argc, argv);
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  ChooseOffscreenWithoutDisplay();
  int code = 0;
  {
    QApplication application(argc, argv);
    new QMainRequestHandler();  // deletes itself once the host is idle
    code = application.exec();
    LOG4CPLUS_INFO(root, "Exit Main: " << code);
  }
  return code;
}

int main(int argc, char** argv) { return Main(argc, argv); }
