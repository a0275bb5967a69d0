/*
 * Tests PendingRequest against the fake host, using URLs the fake host treats as commands. "hang:"
 * never gets an answer, "exit:N" ends the host with code N, "sleep:MS:..." answers late, and
 * "fill:N" gets an answer whose URL, lastModified and content total N bytes. The tests check how
 * Wait behaves when the host dies, when a wait times out, and when a request is dropped before its
 * answer. They also check that oversized answers arrive through spill files that are deleted
 * whether or not the answer is read.
 */
#include "PendingRequest.h"

#include <signal.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ClientError.h"
#include "Constants.h"
#include "FakeHost.h"
#include "HostConnection.h"
#include "HostObjects.h"
#include "HostProcess.h"

namespace Kuvo {
namespace Client {
namespace {

class PendingRequestTest : public Kuvo::Testing::HostTest {};

// A wait ends with HostExitedError whether the host leaves by itself or is killed.
TEST_F(PendingRequestTest, HostThatEndsWithoutAnsweringGivesHostExitedError) {
  struct Case {
    const char* how;
    bool kill;
  };
  for (const Case& c : {Case{"exits by itself", false}, Case{"is killed", true}}) {
    SCOPED_TRACE(c.how);
    HostProcess& host = StartHost();
    HostConnection connection(host, Engine::WebKit, 5000);
    std::unique_ptr<PendingRequest> pending = connection.Submit("hang:", {});
    if (c.kill) {
      host.Kill(SIGKILL);
    } else {
      // A second request on the same connection makes the host exit with code 7, while the first
      // request is still waiting.
      connection.Submit("exit:7", {});
    }
    // The time-out is far beyond the test's run time: only the host's end
    // can stop the wait in time.
    EXPECT_THROW(pending->Wait(10000), HostExitedError);
    const std::optional<HostProcess::ExitStatus> status = host.WaitForExit(5000);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.kill ? -1 : 7);
    if (c.kill) {
      // The test removes any shared objects still left under the killed host's pid.
      Kuvo::Testing::RemoveHostObjects(host.Pid());
    }
  }
}

TEST_F(PendingRequestTest, TimeOutLeavesTheRequestWaitable) {
  HostProcess& host = StartHost();
  HostConnection connection(host, Engine::WebKit, 5000);

  std::unique_ptr<PendingRequest> slow = connection.Submit("sleep:600:slow", {});
  // A time-out does not use up the request, so the next Wait still gets the late answer.
  EXPECT_THROW(slow->Wait(100), ResultTimeOutError);
  const PageResult result = slow->Wait(5000);
  EXPECT_EQ(result.kind, PageResult::Kind::Page);
  EXPECT_EQ(result.url, "sleep:600:slow");
  // One request has one answer.
  EXPECT_THROW(slow->Wait(100), ClientError);

  std::unique_ptr<PendingRequest> never = connection.Submit("hang:", {});
  EXPECT_THROW(never->Wait(100), ResultTimeOutError);
  // Drops a request that will never be answered, before the host is stopped.
  never.reset();
  StopHost(connection, host);
}

TEST_F(PendingRequestTest, DroppedBeforeItsAnswerLeavesNothingAndTheHostGoesOn) {
  HostProcess& host = StartHost();
  HostConnection connection(host, Engine::WebKit, 5000);

  std::unique_ptr<PendingRequest> dropped = connection.Submit("sleep:300:dropped", {});
  // ResultName is the name of the request's result segment in /dev/shm. It exists while the
  // request lives and is gone once the request is dropped.
  const std::string name = dropped->ResultName();
  EXPECT_FALSE(Kuvo::Testing::EntriesContaining("/dev/shm", name).empty());
  dropped.reset();
  EXPECT_EQ(Kuvo::Testing::EntriesContaining("/dev/shm", name), std::vector<std::string>());

  const PageResult next = connection.Submit("http://next/", {})->Wait(5000);
  EXPECT_EQ(next.kind, PageResult::Kind::Page);
  EXPECT_EQ(next.url, "http://next/");
  StopHost(connection, host);
}

TEST_F(PendingRequestTest, AnswersBeyondTheRecordLimitArriveThroughFilesThatAreDeleted) {
  const std::size_t limit = Browser::kResultRecordLimit;
  struct Case {
    std::size_t total;
    bool fromFiles;
  };
  HostProcess& host = StartHost();
  HostConnection connection(host, Engine::WebKit, 5000);
  // A total of exactly the limit fits in the record. One byte more moves both the content and the
  // snapshot into files.
  for (const Case& c : {Case{limit, false}, Case{limit + 1, true}}) {
    const std::string url = "fill:" + std::to_string(c.total);
    SCOPED_TRACE(url);
    const PageResult result = connection.Submit(url, {})->Wait(5000);
    EXPECT_EQ(result.kind, PageResult::Kind::Page);
    EXPECT_EQ(result.url, url);
    EXPECT_EQ(result.lastModified, Kuvo::Testing::kLastModified);
    // The content is the total minus the URL and lastModified lengths, filled with 'x'.
    EXPECT_EQ(result.content, std::string(c.total - url.size() - std::strlen(Kuvo::Testing::kLastModified), 'x'));
    EXPECT_EQ(result.contentFromFile, c.fromFiles);
    EXPECT_EQ(result.snapshotFromFile, c.fromFiles);
    EXPECT_TRUE(result.bitmap.empty());
    EXPECT_EQ(SpillFiles(), std::vector<std::string>());
  }
  StopHost(connection, host);
}

TEST_F(PendingRequestTest, FilesOfAnAnswerNeverTakenAreDeletedWithTheRequest) {
  HostProcess& host = StartHost();
  HostConnection connection(host, Engine::WebKit, 5000);
  std::unique_ptr<PendingRequest> unread =
      connection.Submit("fill:" + std::to_string(Browser::kResultRecordLimit + 100), {});
  // The host answers in order, so the first answer is queued once the
  // second has arrived.
  connection.Submit("http://after/", {})->Wait(5000);
  // The answer never read left two files, one for the content and one for the snapshot. Dropping
  // the request deletes both.
  EXPECT_EQ(SpillFiles().size(), 2u);
  unread.reset();
  EXPECT_EQ(SpillFiles(), std::vector<std::string>());
  StopHost(connection, host);
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
