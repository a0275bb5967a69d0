#include "Main.h"

#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "BrowserHost.h"
#include "CommandLine.h"
#include "FeatureControl.h"
#include "Frame.h"
#include "Initializer.h"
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
  CFrame frame(host, nullptr);  // starts the server: requests wait in the mediator from here
  std::string error;
  if (!host.Init(&error)) {
    LOG4CPLUS_FATAL(root, "Failed to AtlAxWinInit. (" << error << ")");
    Kuvo::Browser::ServerMediator::instance->StopServer(true, true);
    return 1;
  }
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
