// Test support: one Chromium and its DevTools pipe on a message loop, with a
// private TMPDIR that must be empty again at the end, and helpers to open
// pages, load them and evaluate scripts in them.
#ifndef KUVO_TESTS_MSHTML_CHROMIUMHARNESS_H
#define KUVO_TESTS_MSHTML_CHROMIUMHARNESS_H

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChromiumProcess.h"
#include "DevToolsPipe.h"
#include "MessageLoop.h"
#include "PrivateTemp.h"
#include "ScopedEnv.h"

namespace Kuvo {
namespace Testing {

class ChromiumHarness : public ::testing::Test {
 protected:
  static constexpr int kTimeoutMs = 10000;

  ChromiumHarness()
      : temp_("chromium"),
        tmpdir_("TMPDIR", temp_.Path()),
        chromium_(new Platform::ChromiumProcess()),
        pipe_(new Platform::DevToolsPipe(loop_.Context(), chromium_->ReleaseCommandFd(),
                                         chromium_->ReleaseEventFd())) {}

  ~ChromiumHarness() override {
    pipe_.reset();
    chromium_.reset();
    EXPECT_TRUE(std::filesystem::is_empty(temp_.Path())) << "Chromium left files in its TMPDIR";
  }

  nlohmann::json MustCall(const std::string& method, const nlohmann::json& params,
                          const std::string& session = std::string()) {
    std::string error;
    const auto result = pipe_->Call(method, params, session, kTimeoutMs, &error);
    EXPECT_TRUE(result.has_value()) << method << ": " << error;
    return result.value_or(nlohmann::json::object());
  }

  // A new page attached as a flattened session; answers the session.
  std::string OpenPage() {
    const nlohmann::json target = MustCall("Target.createTarget", {{"url", "about:blank"}});
    const nlohmann::json attached =
        MustCall("Target.attachToTarget", {{"targetId", target.value("targetId", "")}, {"flatten", true}});
    const std::string session = attached.value("sessionId", "");
    MustCall("Page.enable", nlohmann::json::object(), session);
    return session;
  }

  // Loads `url` in `session` and waits for its load event.
  void Load(const std::string& session, const std::string& url) {
    bool loaded = false;
    const int token = pipe_->Subscribe(session, [&loaded](const std::string& method, const nlohmann::json&) {
      loaded = loaded || method == "Page.loadEventFired";
    });
    MustCall("Page.navigate", {{"url", url}}, session);
    EXPECT_TRUE(loop_.RunUntil([&loaded] { return loaded; }, kTimeoutMs)) << "no load event for " << url;
    pipe_->Unsubscribe(token);
  }

  // The JSON value of `expression` in `session`'s page.
  nlohmann::json Evaluate(const std::string& session, const std::string& expression) {
    const nlohmann::json reply =
        MustCall("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
    return reply.contains("result") ? reply["result"].value("value", nlohmann::json()) : nlohmann::json();
  }

  PrivateTemp temp_;
  ScopedEnv tmpdir_;
  Platform::MessageLoop loop_;
  std::unique_ptr<Platform::ChromiumProcess> chromium_;
  std::unique_ptr<Platform::DevToolsPipe> pipe_;
};

}  // namespace Testing
}  // namespace Kuvo

#endif
