// Test support for the host programs end to end: a host of either engine
// started with a DEBUG log file and private temporary folders, the client
// library's connection to it, and a fixture server. At the end the host
// must have ended as expected and left nothing behind.
#ifndef KUVO_TESTS_E2E_HOSTROADFIXTURE_H
#define KUVO_TESTS_E2E_HOSTROADFIXTURE_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BitmapBytes.h"
#include "ClosedPort.h"
#include "ClientError.h"
#include "FixtureServer.h"
#include "HostConnection.h"
#include "HostObjects.h"
#include "HostProcess.h"
#include "PageResult.h"
#include "PendingRequest.h"
#include "PrivateTemp.h"
#include "ProcFiles.h"
#include "RunProgram.h"
#include "RequestOptions.h"
#include "ScopedEnv.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Client {

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Kinds of answer and engines by name in the messages of failed checks.
inline void PrintTo(PageResult::Kind kind, std::ostream* out) {
  static const char* const kNames[] = {"Page", "Error", "Dead", "Failed"};
  *out << kNames[static_cast<int>(kind)];
}

inline void PrintTo(Engine engine, std::ostream* out) { *out << (engine == Engine::WebKit ? "WebKit" : "MsHtml"); }

// The mshtml host's status codes for failures without an HTTP answer.
constexpr int kNameNotResolved = -2146697211;
constexpr int kConnectionRefused = -2146697212;
constexpr int kOtherFailure = -2146697208;

// A host name over 255 characters: the resolver refuses it at once, without
// asking any name server.
inline std::string UnknownHost() {
  const std::string label(60, 'h');
  return label + "." + label + "." + label + "." + label + "." + label + ".invalid";
}

inline std::string HostPath(Engine engine) {
  return engine == Engine::WebKit ? KUVO_WEBKIT_HOST_PATH : KUVO_MSHTML_HOST_PATH;
}

inline std::string IniSection(Engine engine) {
  return engine == Engine::WebKit ? "Kuvo.browser.webkit.Server" : "Kuvo.browser.trident.Server";
}

// A host of either engine started with a DEBUG log file and private
// temporary folders, and a fixture server.
class HostRoadTest : public ::testing::TestWithParam<Engine> {
 protected:
  HostRoadTest()
      : engine_(GetParam()),
        logFile_(temp_.Path() + "/host.log"),
        iniFile_(temp_.Path() + "/host.ini"),
        tmpDir_("TMPDIR", temp_.Path()),
        runtimeDir_("XDG_RUNTIME_DIR", temp_.Path()) {
    StartHost("");
  }

  // Writes the INI file, its section with `keys` ("key=value\n" lines)
  // after the logging keys, and starts a host with it, under a memory limit
  // of `memoryLimitBytes` when not 0 (see HostProcess).
  void StartHost(const std::string& keys, std::size_t memoryLimitBytes = 0) {
    std::ofstream(iniFile_) << "[" << IniSection(engine_) << "]\nlogLevel=DEBUG\nlogFile=" << logFile_ << "\n"
                            << keys;
    host_.reset(new HostProcess(HostPath(engine_), {"-c", iniFile_}, memoryLimitBytes));
    connection_.reset(new HostConnection(*host_, engine_, 30000));
  }

  // Stops the host, which must end with exit code 0, and starts another
  // whose INI section also has `keys`, under `memoryLimitBytes` when not 0;
  // the log file goes on.
  void RestartHost(const std::string& keys, std::size_t memoryLimitBytes = 0) {
    connection_->RequestStop();
    const auto end = host_->WaitForExit(30000);
    ASSERT_TRUE(end && end->code == 0) << "the first host did not end as expected";
    connection_.reset();
    host_.reset();
    StartHost(keys, memoryLimitBytes);
  }

  ~HostRoadTest() override {
    if (host_->Running()) {
      connection_->RequestStop();
    }
    const auto end = host_->WaitForExit(30000);
    EXPECT_TRUE(end && end->code == expectedExitCode_) << "the host did not end as expected";
    const pid_t pid = host_->Pid();
    if (const char* keep = std::getenv("KUVO_TEST_KEEP_LOG")) {
      std::filesystem::copy_file(logFile_, keep, std::filesystem::copy_options::overwrite_existing);
    }
    connection_.reset();
    host_.reset();
    EXPECT_EQ(Testing::HostObjects(pid), std::vector<std::string>());
    EXPECT_EQ(Testing::ClientObjects(::getpid()), std::vector<std::string>());
    EXPECT_EQ(Testing::EntriesContaining(temp_.Path(), "_BWIMPL_"), std::vector<std::string>());
    EXPECT_EQ(Testing::EntriesContaining(temp_.Path(), "KuvoChromium_"), std::vector<std::string>());
    // A browser dies with its host (its processes may take a moment).
    const std::string profile = "KuvoChromium_" + std::to_string(pid) + "_";
    for (int i = 0; i < 100 && !Testing::ProcessesNaming(profile).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Testing::ProcessesNaming(profile), std::vector<std::string>());
  }

  bool WebKit() const { return engine_ == Engine::WebKit; }

  PageResult Fetch(const std::string& url, const RequestOptions& options = RequestOptions(),
                   int timeoutMs = 60000) {
    return connection_->Submit(url, options)->Wait(timeoutMs);
  }

  // The log so far; the mshtml host buffers its log file, so what it
  // logged is certain to be there only once it has ended.
  std::string Log() const { return Testing::ReadAll(logFile_); }

  // Stops the host, which must end with exit code 0, and returns its log.
  std::string StopAndReadLog() {
    connection_->RequestStop();
    const auto end = host_->WaitForExit(30000);
    EXPECT_TRUE(end && end->code == 0) << "the host did not end as expected";
    return Log();
  }

  Engine engine_;
  Testing::FixtureServer server_;
  Testing::PrivateTemp temp_{"road"};
  std::string logFile_;
  std::string iniFile_;
  Testing::ScopedEnv tmpDir_;
  Testing::ScopedEnv runtimeDir_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<HostConnection> connection_;
  int expectedExitCode_ = 0;
};

inline RequestOptions With(const std::function<void(RequestOptions&)>& set) {
  RequestOptions options;
  options.delay = 0;
  set(options);
  return options;
}

}  // namespace Client
}  // namespace Kuvo

#endif
