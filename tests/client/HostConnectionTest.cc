/*
 * Tests HostConnection against a fake host that the HostTest fixture starts with StartHost and
 * ends with StopHost. The tests cover errors while waiting for the host to be ready, and one
 * request per engine whose options and answer fields are checked field by field. They also run
 * concurrent requests from several threads and refused submits. Each request goes through Submit,
 * which returns a PendingRequest, and its Wait returns a PageResult.
 */
#include "HostConnection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BitmapBytes.h"
#include "ClientError.h"
#include "FakeHost.h"
#include "HostProcess.h"

namespace Kuvo {
namespace Client {
namespace {

using Kuvo::Testing::At16;
using Kuvo::Testing::At32;
using Kuvo::Testing::kLastModified;
using Kuvo::Testing::kSnapshotPixels;

// Passes only when action throws a ClientError whose message equals text exactly. A normal return
// is recorded as a failure but the test goes on, and any other exception type escapes to gtest.
void ExpectClientError(const std::function<void()>& action, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "no error; expected: " << text;
  } catch (const ClientError& error) {
    EXPECT_EQ(error.what(), text);
  }
}

class HostConnectionTest : public Kuvo::Testing::HostTest {};

TEST_F(HostConnectionTest, ReadyWaitEndsWithAClearError) {
  // As the expected message shows, a host started with "--no-ready" ends without ever becoming
  // ready.
  HostProcess& quitter = StartHost({"--no-ready"});
  const std::string exited = "host " + std::to_string(quitter.Pid()) + " exited before it was ready";
  // The temporary exists only to run the constructor's ready wait, which notices that the
  // HostProcess has exited.
  ExpectClientError([&] { HostConnection(quitter, Engine::WebKit, 5000); }, exited);
  // The default liveness check finds the same once the process is gone.
  ASSERT_TRUE(quitter.WaitForExit(5000));
  // The process is reaped first, so the pid-only overload sees a process that is already gone and
  // reports it with the same message.
  ExpectClientError([&] { HostConnection(quitter.Pid(), Engine::WebKit, 5000); }, exited);

  // sleep stays alive but never signals ready, so only the 100 ms limit can end the wait. The
  // HostProcess destructor kills and reaps it afterwards.
  HostProcess sleeper("/bin/sleep", {"10"});
  ExpectClientError([&] { HostConnection(sleeper, Engine::WebKit, 100); },
                    "host " + std::to_string(sleeper.Pid()) + " not ready after 100 ms");
}

TEST_F(HostConnectionTest, RoundTripCarriesOptionsAndReturnsEveryField) {
  RequestOptions options;
  options.snapshot = true;
  options.coordinate = false;
  options.vorn = true;
  options.keep = 1500;
  options.delay = -5;
  options.post = "a=1&b=2";
  options.script = "document.title";
  options.cookie = "k=v; x=y";
  options.disable = "images, java";
  options.auth = "user:pw";
  options.headers = "X-A: 1\n";
  options.userAgent = "Agent/1";
  // The option strings the host is expected to receive: false becomes "0", true becomes "1",
  // numbers are decimal text and userAgent arrives under "user_agent".
  const std::map<std::string, std::string> webkitOptions = {
      {"coordinate", "0"}, {"cookie", "k=v; x=y"}, {"delay", "-5"},        {"disable", "images, java"},
      {"keep", "1500"},    {"post", "a=1&b=2"},    {"script", "document.title"}, {"snapshot", "1"},
      {"vorn", "1"},       {"auth", "user:pw"},    {"headers", "X-A: 1\n"},     {"user_agent", "Agent/1"},
  };
  // Both engines are expected to receive identical option strings.
  const std::map<std::string, std::string> mshtmlOptions = webkitOptions;

  // The snapshot as a bitmap file: rows of 12 bytes (9 pixel bytes and 3
  // zero bytes), the bottom row first.
  std::string pixels;
  // The rows run from kSnapshotHeight - 1 down to 0, and each row's 9 pixel bytes are padded with
  // 3 zero bytes to 12, a multiple of 4.
  for (int row = Kuvo::Testing::kSnapshotHeight - 1; row >= 0; --row) {
    pixels.append(reinterpret_cast<const char*>(kSnapshotPixels) + row * 9, 9);
    pixels.append(3, '\0');
  }

  struct Case {
    Engine engine;
    const std::map<std::string, std::string>* received;
  };
  // Each engine gets a fresh host and connection, stopped at the end of its iteration.
  for (const Case& c : {Case{Engine::WebKit, &webkitOptions}, Case{Engine::MsHtml, &mshtmlOptions}}) {
    SCOPED_TRACE(c.engine == Engine::WebKit ? "webkit" : "mshtml");
    HostProcess& host = StartHost();
    HostConnection connection(host, c.engine, 5000);
    const std::string url = "http://127.0.0.1/page?x=1";
    std::unique_ptr<PendingRequest> pending = connection.Submit(url, options);
    const PageResult result = pending->Wait(5000);

    EXPECT_EQ(result.kind, PageResult::Kind::Page);
    EXPECT_EQ(result.url, url);
    EXPECT_EQ(result.lastModified, kLastModified);
    // A status of -1 marks a page that carries no status code.
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.content, Kuvo::Testing::PageContent(url, *c.received));
    EXPECT_FALSE(result.contentFromFile);
    EXPECT_FALSE(result.snapshotFromFile);

    // 54 bytes is the 14-byte bitmap file header plus the 40-byte info header.
    ASSERT_EQ(result.bitmap.size(), 54u + pixels.size());
    EXPECT_EQ(result.bitmap.substr(0, 2), "BM");
    // Offset 2 holds the whole file size, 10 the start of the pixels, 18 and 22 the width and
    // height, and 28 the bits per pixel.
    EXPECT_EQ(At32(result.bitmap, 2), result.bitmap.size());
    EXPECT_EQ(At32(result.bitmap, 10), 54u);
    EXPECT_EQ(At32(result.bitmap, 18), std::uint32_t(Kuvo::Testing::kSnapshotWidth));
    EXPECT_EQ(At32(result.bitmap, 22), std::uint32_t(Kuvo::Testing::kSnapshotHeight));
    EXPECT_EQ(At16(result.bitmap, 28), 24u);
    EXPECT_EQ(result.bitmap.substr(54), pixels);

    // raw holds the byte lengths of the fields as received. The snapshot's raw length is the
    // packed length, not the size of the unpacked bitmap.
    EXPECT_EQ(result.raw.url, url.size());
    EXPECT_EQ(result.raw.lastModified, std::string(kLastModified).size());
    EXPECT_EQ(result.raw.content, result.content.size());
    EXPECT_GT(result.raw.snapshot, 4u);
    EXPECT_EQ(result.packedSnapshotLength, result.raw.snapshot);

    pending.reset();
    StopHost(connection, host);
  }
}

// Four threads share one connection, and each has three requests in flight before it waits for any
// of them, so the answers must reach the right callers.
TEST_F(HostConnectionTest, ThreadsWithSeveralRequestsInFlightEachGetTheirOwnAnswers) {
  HostProcess& host = StartHost();
  HostConnection connection(host, Engine::WebKit, 5000);
  RequestOptions noSnapshot;
  noSnapshot.snapshot = false;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<PendingRequest>> pending;
      std::vector<std::string> urls;
      for (int i = 0; i < 3; ++i) {
        urls.push_back("http://thread" + std::to_string(t) + "/" + std::to_string(i));
        // Default options send no option keys. Request 1 turns the snapshot off, so only
        // "snapshot=0" is echoed back and its bitmap is empty.
        pending.push_back(connection.Submit(urls.back(), i == 1 ? noSnapshot : RequestOptions()));
      }
      for (int i = 0; i < 3; ++i) {
        const PageResult result = pending[i]->Wait(5000);
        EXPECT_EQ(result.url, urls[i]);
        EXPECT_EQ(result.kind, PageResult::Kind::Page);
        std::map<std::string, std::string> sent;
        if (i == 1) {
          sent["snapshot"] = "0";
        }
        EXPECT_EQ(result.content, Kuvo::Testing::PageContent(urls[i], sent));
        EXPECT_EQ(result.bitmap.empty(), i == 1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  StopHost(connection, host);
}

TEST_F(HostConnectionTest, RefusedSubmitsLeaveTheHostServingAndStopIsIdempotent) {
  HostProcess& host = StartHost();
  HostConnection connection(host, Engine::WebKit, 5000);
  const std::string pid = std::to_string(host.Pid());

  RequestOptions tooLarge;
  // A 500000-byte post body does not fit the request segment. Submit throws, and the next request
  // is still served.
  tooLarge.post = std::string(500000, 'p');
  ExpectClientError([&] { connection.Submit("http://a/", tooLarge); }, "request segment of host " + pid + " is full");

  const PageResult served = connection.Submit("http://a/", {})->Wait(5000);
  EXPECT_EQ(served.kind, PageResult::Kind::Page);

  StopHost(connection, host);
  // A host that has stopped is no error for another stop, but takes no
  // more requests.
  EXPECT_NO_THROW(connection.RequestStop());
  // After a stop, Submit refuses with its own message instead of sending the request.
  ExpectClientError([&] { connection.Submit("http://a/", {}); },
                    "host " + pid + " does not accept requests any more");
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
