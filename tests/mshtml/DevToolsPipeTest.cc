// DevToolsPipe against a real headless Chromium: replies by id, events by
// session, nested calls, multi-megabyte messages, time-outs and the end of
// the browser.
#include "DevToolsPipe.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "ChromiumProcess.h"
#include "FixtureServer.h"
#include "PrivateTemp.h"
#include "ScopedEnv.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Platform {
namespace {

using nlohmann::json;

// Default limit for calls and pumps; tests that expect a time-out pass far shorter values.
constexpr int kTimeoutMs = 15000;

// Runs handlers of `io` until `done` holds or `timeoutMs` passes.
bool PumpUntil(boost::asio::io_context& io, const std::function<bool()>& done, int timeoutMs = kTimeoutMs) {
  if (io.stopped()) {
    io.restart();  // it stops whenever it runs out of work
  }
  // The work guard keeps run_one_for waiting for handlers instead of returning at once when
  // nothing is pending, so each pass blocks for at most the time left before the deadline.
  auto work = boost::asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // done is checked before any handler runs, so a condition that already holds returns true
  // without running io at all.
  while (!done()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return false;
    }
    io.run_one_for(left);
  }
  return true;
}

// Decodes standard base64, stopping at the first '=' and answering an empty string on any
// character outside the alphabet. Each 4 symbols give 24 bits, that is 3 bytes.
std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string::npos) {
      return std::string();
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<char>(bits >> 16));
      bytes.push_back(static_cast<char>(bits >> 8));
      bytes.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Leftover symbols: 3 symbols are 18 bits whose top 16 form two bytes, so shifts of 10 and 2
  // drop the 2 spare bits. 2 symbols are 12 bits, one byte after dropping 4. A single symbol
  // yields nothing.
  if (count == 3) {
    bytes.push_back(static_cast<char>(bits >> 10));
    bytes.push_back(static_cast<char>(bits >> 2));
  } else if (count == 2) {
    bytes.push_back(static_cast<char>(bits >> 4));
  }
  return bytes;
}

// Table-driven CRC-32 as PNG stores it per chunk: the register starts at all ones and is inverted
// at the end. The 256-entry table is built once, on the first call.
std::uint32_t Crc32(const char* data, std::size_t size) {
  static const std::vector<std::uint32_t> table = [] {
    std::vector<std::uint32_t> entries(256);
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

// Reads four bytes at `at` as a big-endian number; the caller must make sure at + 3 lies inside
// `bytes`.
std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

struct PngCheck {
  bool intact = false;  // signature, every chunk's CRC, IEND last and at the very end
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Walks chunks laid out as 4 length bytes, 4 type bytes, the data and a 4-byte CRC, so each chunk
// takes 12 + length bytes. A bad signature, an overlong length or a CRC mismatch returns with
// intact still false.
PngCheck CheckPng(const std::string& png) {
  PngCheck check;
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    return check;
  }
  std::size_t at = 8;
  // The loop guarantees at + 12 fits, so size - at - 12 below cannot wrap, and comparing length
  // against it keeps at + 12 + length inside the string.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = BigEndian32(png, at);
    if (length > png.size() - at - 12) {
      return check;
    }
    const std::string type = png.substr(at + 4, 4);
    // The CRC covers the type and the data, length + 4 bytes from at + 4, and is stored right
    // after the data at at + 8 + length.
    if (Crc32(png.data() + at + 4, length + 4) != BigEndian32(png, at + 8 + length)) {
      return check;
    }
    // IHDR data starts at at + 8 with the width, followed by the height.
    if (type == "IHDR" && length >= 8) {
      check.width = BigEndian32(png, at + 8);
      check.height = BigEndian32(png, at + 12);
    }
    // For example, after the signature at is 8, and a 13-byte IHDR moves it to 8 + 12 + 13 = 33.
    at += 12 + length;
    if (type == "IEND") {
      // A PNG with bytes after IEND is not intact; one that runs out of chunks without IEND leaves
      // the loop and is not intact either.
      check.intact = at == png.size();
      return check;
    }
  }
  return check;
}

// One Chromium and its pipe per test, with TMPDIR pointing at a private
// folder that must be empty again once both are gone.
class DevToolsPipeTest : public ::testing::Test {
 protected:
  // Members start in declaration order. So TMPDIR points at the private folder and the /dev/shm
  // entries are listed before Chromium is launched. The pipe then takes over the two descriptors
  // that Chromium's process released.
  DevToolsPipeTest()
      : temp_("devtools"),
        tmpdir_("TMPDIR", temp_.Path()),
        shmBefore_(Testing::EntriesContaining("/dev/shm", "hromium")),
        chromium_(new ChromiumProcess()),
        pipe_(new DevToolsPipe(io_, chromium_->ReleaseCommandFd(), chromium_->ReleaseEventFd())) {}

  // The pipe goes before the process, and both go before the checks, so only what Chromium leaves
  // behind once it is gone counts. A matching /dev/shm entry fails only if it was not already
  // there when the test began.
  ~DevToolsPipeTest() override {
    pipe_.reset();
    chromium_.reset();
    EXPECT_TRUE(std::filesystem::is_empty(temp_.Path())) << "Chromium left files in its TMPDIR";
    for (const std::string& entry : Testing::EntriesContaining("/dev/shm", "hromium")) {
      EXPECT_NE(std::find(shmBefore_.begin(), shmBefore_.end(), entry), shmBefore_.end())
          << "left in /dev/shm: " << entry;
    }
  }

  // Records a test failure with the error text but answers an empty object, so callers read
  // defaults through value() and carry on.
  json MustCall(const std::string& method, const json& params, const std::string& sessionId = std::string()) {
    std::string error;
    const std::optional<json> result = pipe_->Call(method, params, sessionId, kTimeoutMs, &error);
    EXPECT_TRUE(result.has_value()) << method << ": " << error;
    return result.value_or(json::object());
  }

  // A new page target attached as a flattened session; answers the session.
  std::string OpenPage() {
    const json target = MustCall("Target.createTarget", {{"url", "about:blank"}});
    // With flatten, the page's messages travel over this same pipe tagged with the returned
    // session id. On any failure the id is empty.
    const json attached = MustCall("Target.attachToTarget", {{"targetId", target.value("targetId", "")}, {"flatten", true}});
    return attached.value("sessionId", "");
  }

  // Navigates `sessionId` to `url` and pumps until its load event.
  void Load(const std::string& sessionId, const std::string& url) {
    bool loaded = false;
    // Subscribing before navigating keeps a fast load event from being missed. Page events arrive
    // only after the Page.enable below.
    const int token = pipe_->Subscribe(sessionId, [&loaded](const std::string& method, const json&) {
      loaded = loaded || method == "Page.loadEventFired";
    });
    MustCall("Page.enable", json::object(), sessionId);
    const json navigated = MustCall("Page.navigate", {{"url", url}}, sessionId);
    // A navigation the browser could not perform answers with errorText rather than a protocol
    // error.
    EXPECT_FALSE(navigated.contains("errorText")) << navigated.dump();
    EXPECT_TRUE(PumpUntil(io_, [&loaded] { return loaded; })) << "no load event for " << url;
    pipe_->Unsubscribe(token);
  }

  Testing::PrivateTemp temp_;
  Testing::ScopedEnv tmpdir_;
  // Snapshot of the matching /dev/shm entries from before Chromium started.
  std::vector<std::string> shmBefore_;
  // Declared before chromium_ and pipe_, so it is destroyed after both of them.
  boost::asio::io_context io_;
  std::unique_ptr<ChromiumProcess> chromium_;
  std::unique_ptr<DevToolsPipe> pipe_;
};

TEST_F(DevToolsPipeTest, EventsReachTheirSessionAndHandlersMayCallInside) {
  Testing::FixtureServer server;
  const std::string loadedSession = OpenPage();
  const std::string idleSession = OpenPage();
  ASSERT_FALSE(loadedSession.empty());
  ASSERT_NE(loadedSession, idleSession);

  // The load handler reads the page with a nested synchronous call.
  std::string text;
  bool loaded = false;
  // A synchronous call from inside an event handler must still receive its reply while the outer
  // dispatch is in progress.
  pipe_->Subscribe(loadedSession, [&](const std::string& method, const json&) {
    if (method != "Page.loadEventFired") {
      return;
    }
    const std::optional<json> reply =
        pipe_->Call("Runtime.evaluate", {{"expression", "document.getElementById('text').textContent"}},
                    loadedSession, kTimeoutMs);
    // The result's value, read through a JSON pointer, or a marker text if the nested call failed.
    text = reply ? reply->value("/result/value"_json_pointer, "") : "call failed";
    loaded = true;
  });
  // The idle page and the browser see nothing of that navigation.
  std::vector<std::string> elsewhere;
  // The empty session id subscribes to the browser's own messages, which carry no session.
  for (const std::string& session : {idleSession, std::string()}) {
    pipe_->Subscribe(session, [&elsewhere](const std::string& method, const json&) {
      if (method == "Page.frameNavigated" || method == "Page.domContentEventFired" ||
          method == "Page.loadEventFired") {
        elsewhere.push_back(method);
      }
    });
  }

  // Enabling Page on the idle session too means misrouted Page events would actually be produced
  // and caught.
  MustCall("Page.enable", json::object(), idleSession);
  MustCall("Page.enable", json::object(), loadedSession);
  MustCall("Page.navigate", {{"url", server.Url("/page")}}, loadedSession);
  ASSERT_TRUE(PumpUntil(io_, [&loaded] { return loaded; }));
  EXPECT_EQ(text, "Hello from the fixture page.");
  EXPECT_EQ(elsewhere, std::vector<std::string>());
}

// While a call waits, only its own session's messages are handed out: the
// events of another page loading meanwhile wait for the call's end, in
// their order.
TEST_F(DevToolsPipeTest, ACallHandsOutOnlyItsOwnSessionsMessagesUntilItEnds) {
  Testing::FixtureServer server;
  const std::string waiting = OpenPage();
  const std::string loading = OpenPage();
  // inCall and callStart are set only after Send, so navigation events handed out before the call
  // starts do not count.
  bool inCall = false;
  std::chrono::steady_clock::time_point callStart;
  std::vector<std::string> seen;
  int duringCall = 0;
  pipe_->Subscribe(loading, [&](const std::string& method, const json&) {
    if (method == "Page.frameNavigated" || method == "Page.loadEventFired") seen.push_back(method);
    // On a loaded machine the call may outlast the hold-back limit, after
    // which everything is let through by design.
    const auto held = std::chrono::steady_clock::now() - callStart;
    if (inCall && held < std::chrono::milliseconds(DevToolsPipe::kHoldBackMs)) ++duringCall;
  });
  MustCall("Page.enable", json::object(), loading);
  // Send with no callback fires the navigation without waiting, so the other page loads while the
  // call below is pending.
  pipe_->Send("Page.navigate", {{"url", server.Url("/page")}}, loading, nullptr);
  inCall = true;
  callStart = std::chrono::steady_clock::now();
  // Long enough for the other page to load, well under the hold-back limit.
  const json waited = MustCall("Runtime.evaluate",
                               {{"expression", "new Promise((done) => setTimeout(() => done(7), 800))"},
                                {"awaitPromise", true}},
                               waiting);
  inCall = false;
  EXPECT_EQ(waited.value("/result/value"_json_pointer, 0), 7);
  EXPECT_EQ(duringCall, 0) << "another session's events were handed out inside the call, before the hold-back limit";
  // The held-back events come out in their arrival order once io is pumped after the call.
  ASSERT_TRUE(PumpUntil(io_, [&seen] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"Page.frameNavigated", "Page.loadEventFired"}));
}

TEST_F(DevToolsPipeTest, HandlerUnsubscribedDuringDispatchIsNotCalledAgain) {
  Testing::FixtureServer server;
  const std::string session = OpenPage();
  // Whichever of the two runs first removes both, within the same event.
  int calls[2] = {0, 0};
  int tokens[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // The tokens are read through the reference at call time, so both are already filled in when
    // the first event arrives.
    tokens[i] = pipe_->Subscribe(session, [this, &calls, &tokens, i](const std::string&, const json&) {
      ++calls[i];
      pipe_->Unsubscribe(tokens[0]);
      pipe_->Unsubscribe(tokens[1]);
    });
  }
  Load(session, server.Url("/page"));
  // Load's own subscriber is on the same session, so dispatch still happens. Exactly one call in
  // total shows that the removed handler was skipped within that same dispatch.
  EXPECT_EQ(calls[0] + calls[1], 1);
}

TEST_F(DevToolsPipeTest, MultiMegabyteScreenshotArrivesIntact) {
  Testing::FixtureServer server;
  const std::string session = OpenPage();
  // Fixed pseudo-random pixels do not compress: the PNG is about 5.9 MB.
  MustCall("Emulation.setDeviceMetricsOverride",
           {{"width", 1400}, {"height", 1400}, {"deviceScaleFactor", 1}, {"mobile", false}}, session);
  // The device metrics fix the viewport at 1400 by 1400, which the IHDR check below expects back.
  Load(session, server.Url("/noise?w=1400&h=1400"));

  const json shot = MustCall("Page.captureScreenshot", {{"format", "png"}}, session);
  const std::string png = DecodeBase64(shot.value("data", ""));
  EXPECT_GT(png.size(), 4u * 1024 * 1024);
  const PngCheck check = CheckPng(png);
  EXPECT_TRUE(check.intact);
  EXPECT_EQ(check.width, 1400u);
  EXPECT_EQ(check.height, 1400u);
}

TEST_F(DevToolsPipeTest, UnpairedSurrogatesArriveAsReplacementCharacters) {
  // Chromium writes them as escapes that strict JSON parsers reject.
  const std::string session = OpenPage();
  const json reply = MustCall(
      "Runtime.evaluate",
      {{"expression", "'a\\ud800b' + String.fromCharCode(0xdc00) + '\\ud83d\\ude00' + '\\\\ud800'"}}, session);
  EXPECT_EQ(reply.value("/result/value"_json_pointer, ""), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80\\ud800");
}

TEST_F(DevToolsPipeTest, CallAnswersTheReplyErrorOrTimesOut) {
  const std::string session = OpenPage();
  struct Case {
    const char* what;
    std::string method;
    json params;
    std::string session;
    int timeoutMs;
    bool timesOut;
  };
  // The unknown session and the unknown method fail with a protocol error, not the time-out text.
  // The never-settling promise gets only 300 ms and must fail with exactly kTimeoutError.
  const Case cases[] = {
      {"unknown session", "Page.enable", json::object(), "no-such-session", kTimeoutMs, false},
      {"unknown method", "Page.noSuchMethod", json::object(), session, kTimeoutMs, false},
      {"promise that never settles", "Runtime.evaluate",
       {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, session, 300, true},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(pipe_->Call(c.method, c.params, c.session, c.timeoutMs, &error).has_value()) << c.what;
    if (c.timesOut) {
      EXPECT_EQ(error, DevToolsPipe::kTimeoutError) << c.what;
    } else {
      EXPECT_FALSE(error.empty()) << c.what;
      EXPECT_NE(error, DevToolsPipe::kTimeoutError) << c.what;
    }
  }
  // The pipe still works.
  EXPECT_NE(MustCall("Browser.getVersion", nullptr).value("product", "").find("Chrome/"), std::string::npos);
}

// The commands run in order: the second sees the first's global, and a
// failing one is reported after all replies are in (the last still runs).
TEST_F(DevToolsPipeTest, CallAllWaitsForEveryReplyAndReportsTheFirstFailure) {
  const std::string session = OpenPage();
  auto evaluate = [&session](const std::string& expression) {
    return DevToolsPipe::Command{"Runtime.evaluate", {{"expression", expression}}, session};
  };
  std::string error;
  // The third command goes to the browser with an empty session. After the batch, step is 1 * 10 +
  // 2 = 12, which shows the commands ran in order.
  EXPECT_TRUE(pipe_->CallAll({evaluate("window.step = 1"), evaluate("window.step = window.step * 10 + 2"),
                              {"Browser.getVersion", nullptr, ""}},
                             kTimeoutMs, &error))
      << error;
  EXPECT_EQ(MustCall("Runtime.evaluate", {{"expression", "window.step"}}, session).value("/result/value"_json_pointer, 0),
            12);
  // The failing middle command does not stop the third, so step ends at 4, not 3.
  EXPECT_FALSE(pipe_->CallAll({evaluate("window.step = 3"), {"Page.noSuchMethod", json::object(), session},
                               evaluate("window.step = 4")},
                              kTimeoutMs, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(MustCall("Runtime.evaluate", {{"expression", "window.step"}}, session).value("/result/value"_json_pointer, 0),
            4);
  // A batch whose command never answers fails with the time-out text after 300 ms.
  EXPECT_FALSE(pipe_->CallAll({{"Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
                                session}},
                              300, &error));
  EXPECT_EQ(error, DevToolsPipe::kTimeoutError);
}

TEST_F(DevToolsPipeTest, KilledChromiumFailsPendingAndLaterCommandsAtOnce) {
  const std::string session = OpenPage();
  std::vector<std::string> order;
  // A call that never answers stays pending, so only killing the browser can end it.
  pipe_->Send("Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, session,
              [&order](DevToolsPipe::Reply reply) { order.push_back("pending: " + reply.error); });
  pipe_->SetGoneHandler([&order] { order.push_back("gone"); });

  ASSERT_EQ(::kill(chromium_->Pid(), SIGKILL), 0);
  ASSERT_TRUE(PumpUntil(io_, [this] { return pipe_->Gone(); }));
  ASSERT_TRUE(PumpUntil(io_, [&order] { return order.size() == 2; }));
  // Pending replies fail with the gone text before the gone handler runs.
  EXPECT_EQ(order, (std::vector<std::string>{"pending: browser gone", "gone"}));

  std::string error;
  // After the end, Call fails at once with kGoneError instead of waiting out its time-out.
  EXPECT_FALSE(pipe_->Call("Browser.getVersion", nullptr, "", kTimeoutMs, &error).has_value());
  EXPECT_EQ(error, DevToolsPipe::kGoneError);
  std::string later;
  pipe_->Send("Browser.getVersion", nullptr, "", [&later](DevToolsPipe::Reply reply) { later = reply.error; });
  // A Send after the end still delivers its failure through io, within a second.
  EXPECT_TRUE(PumpUntil(io_, [&later] { return !later.empty(); }, 1000));
  EXPECT_EQ(later, DevToolsPipe::kGoneError);

  // Waits for the process to be reaped; its status must show death by SIGKILL, not a normal exit.
  ASSERT_TRUE(PumpUntil(io_, [this] { return !chromium_->Running(); }, 5000));
  const std::optional<ChromiumProcess::ExitStatus> status = chromium_->Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(DevToolsPipeTest, HandlerMayDestroyThePipe) {
  Testing::FixtureServer server;
  const std::string session = OpenPage();
  MustCall("Page.enable", json::object(), session);
  int calls = 0;
  pipe_->Subscribe(session, [this, &calls](const std::string&, const json&) {
    ++calls;
    // Destroying the pipe from inside its own handler must not crash the dispatch that called it.
    pipe_.reset();
  });
  pipe_->Send("Page.navigate", {{"url", server.Url("/page")}}, session, nullptr);
  ASSERT_TRUE(PumpUntil(io_, [this] { return !pipe_; }));
  // Whatever Chromium still sends finds nobody.
  PumpUntil(io_, [] { return false; }, 300);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
