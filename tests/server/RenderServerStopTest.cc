// How render_server stops: on SIGTERM with a page in flight, after a kill
// (the next server removes what it left), and past its grace period.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "PrivateTemp.h"
#include "RenderServerFixture.h"
#include "ScopedEnv.h"

namespace Kuvo {
namespace {

// SIGTERM while a page is rendering: the page is answered, then the server
// stops its hosts and exits 0.
TEST(RenderServerStopTest, SigtermAnswersTheRequestInFlight) {
  Testing::FixtureServer site;
  ServerProcess server;
  Answer answer;
  std::thread client([&] { answer = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/slow?ms=3000")))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int code = server.Terminate();
  client.join();
  EXPECT_EQ(code, 0) << server.Err();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("slow page after 3000 ms"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.Header("connection"), "close");
}

// A server that was killed leaves its temporary folder; the next server
// on the machine removes it (and keeps the folders of live servers).
TEST(RenderServerStopTest, TheFolderOfAKilledServerIsRemovedByTheNext) {
  Testing::PrivateTemp temp("server");
  Testing::ScopedEnv tmpDir("TMPDIR", temp.Path());
  std::unique_ptr<ServerProcess> killed(new ServerProcess({"-q"}));
  const pid_t pid = killed->Pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);  // its host ends by itself, its parent gone
  ::waitpid(pid, nullptr, 0);
  const auto folders = [&temp] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp.Path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0].rfind("render_server-" + std::to_string(pid) + "-", 0), 0u) << folders()[0];
  killed.reset();
  ServerProcess next({"-q"});
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0].rfind("render_server-" + std::to_string(next.Pid()) + "-", 0), 0u) << folders()[0];
}

// A page that would outlast --grace is cut: its host is killed, the page
// answered 502, and the server still exits 0.
TEST(RenderServerStopTest, WhatOutlastsTheGraceIs502) {
  Testing::FixtureServer site;
  ServerProcess server({"--grace", "1", "-q"});
  Answer answer;
  std::thread client([&] { answer = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/never")))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto start = std::chrono::steady_clock::now();
  const int code = server.Terminate();
  client.join();
  EXPECT_EQ(code, 0) << server.Err();
  EXPECT_EQ(answer.status, 502) << answer.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace Kuvo
