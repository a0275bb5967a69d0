#include "Main.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "BrowserHost.h"
#include "Configurator.h"
#include "CommandLine.h"
#include "FeatureControl.h"
#include "Initializer.h"
#include "MainFrame.h"
#include "MessageLoop.h"
#include "ServerMediator.h"

namespace Platform = Kuvo::Platform;

namespace {

void SwitchOnFeatures() {
  const Platform::INTERNETFEATURELIST features[] = {
      Platform::FEATURE_DISABLE_NAVIGATION_SOUNDS, Platform::FEATURE_RESTRICT_ACTIVEXINSTALL,
      Platform::FEATURE_RESTRICT_FILEDOWNLOAD,     Platform::FEATURE_ADDON_MANAGEMENT,
      Platform::FEATURE_DISABLE_TELNET_PROTOCOL,   Platform::FEATURE_BLOCK_INPUT_PROMPTS};
  for (const Platform::INTERNETFEATURELIST feature : features) {
    Platform::CoInternetSetFeatureEnabled(feature, Platform::SET_FEATURE_ON_PROCESS, true);
  }
}

// While it lives, the kernel ends Chromium and removes its profile before
// it ends the process on a path that destroys no object of WinMain (the
// grace exit, the watchdog's exit, the terminate path). Declared after the
// host, so that the clean-up is cleared before the host goes.
class BrowserExitCleanup {
 public:
  explicit BrowserExitCleanup(Platform::BrowserHost& host) : mediator_(Kuvo::Browser::ServerMediator::instance) {
    if (mediator_) {
      mediator_->SetExitCleanup([&host] { host.KillBrowserForExit(); });
    }
  }
  ~BrowserExitCleanup() {
    if (mediator_) {
      mediator_->SetExitCleanup(nullptr);
    }
  }
  BrowserExitCleanup(const BrowserExitCleanup&) = delete;
  BrowserExitCleanup& operator=(const BrowserExitCleanup&) = delete;

 private:
  // Held, so that clearing never meets a mediator already destroyed by an
  // exit on another thread.
  const boost::shared_ptr<Kuvo::Browser::ServerMediator> mediator_;
};

}  // namespace

int WinMain(const std::string& commandLine) {
  Kuvo::Browser::Initializer::InitServerMain(commandLine);
  // The log set-up is complete here: initialising it again would add a
  // second console appender and put the root level back to INFO, undoing
  // the configured level and file.
  log4cplus::Logger root = log4cplus::Logger::getRoot();

  std::unique_ptr<Platform::MessageLoop> loop;
  try {
    loop.reset(new Platform::MessageLoop());
  } catch (const std::exception&) {
    LOG4CPLUS_FATAL(root, "Failed to initialize Module.");
    return 1;
  }
  Platform::BrowserHost host;
  if (Kuvo::Browser::Configurator::instance && !Kuvo::Browser::Configurator::instance->Proxy().empty()) {
    host.SetProxy(Kuvo::Browser::Configurator::instance->Proxy());
  }
  CMainFrame frame(host);  // starts the server: requests wait in the mediator from here
  std::string error;
  if (!host.Init(&error)) {
    LOG4CPLUS_FATAL(root, "Failed to AtlAxWinInit. (" << error << ")");
    Kuvo::Browser::ServerMediator::instance->StopServer(true, true);
    return 1;
  }
  const BrowserExitCleanup exitCleanup(host);
  SwitchOnFeatures();
  frame.CreateAtViewportSize(nullptr);
  const int code = loop->Run();
  // After an abandoned run the frames are still there; a normal end has
  // destroyed them already.
  if (frame.IsWindow()) {
    frame.DestroyWindow2();
  }
  LOG4CPLUS_INFO(root, "Exit Main");
  return code;
}

int main(int argc, char** argv) {
  return WinMain(CommandLine::Join(std::vector<std::string>(argv + 1, argv + argc)));
}
