// DevToolsWriter on a real pipe: the framing and order across a full pipe,
// and a reader that went away, which must not kill the process.
#include "DevToolsWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Platform {
namespace {

class DevToolsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);  // the smallest the system allows
  }
  void TearDown() override {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // What the pipe holds now.
  std::string ReadAll() {
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fds_[0], chunk, sizeof chunk)) > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
  }

  int fds_[2] = {-1, -1};
  DevToolsWriter writer_;
};

TEST_F(DevToolsWriterTest, MessagesGoOutInOrderEachWithItsNulAcrossAFullPipe) {
  const std::string big(100 * 1024, 'b');
  writer_.Push("{\"id\":1}");
  writer_.Push(big);
  writer_.Push("{\"id\":3}");
  std::string received;
  int blocked = 0;
  DevToolsWriter::Result result;
  while ((result = writer_.WriteTo(fds_[1])) == DevToolsWriter::Result::kBlocked) {
    ++blocked;
    received += ReadAll();
  }
  EXPECT_EQ(result, DevToolsWriter::Result::kDone);
  EXPECT_TRUE(writer_.Empty());
  EXPECT_GT(blocked, 0);
  received += ReadAll();
  EXPECT_EQ(received, std::string("{\"id\":1}") + '\0' + big + '\0' + "{\"id\":3}" + '\0');
}

TEST_F(DevToolsWriterTest, ClosedReaderFailsTheWriteWithoutSigpipe) {
  struct sigaction fallback = {}, old = {};
  fallback.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &fallback, &old), 0);  // SIGPIPE would end the test program
  ::close(fds_[0]);
  fds_[0] = -1;
  writer_.Push("{\"id\":1}");
  EXPECT_EQ(writer_.WriteTo(fds_[1]), DevToolsWriter::Result::kFailed);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  writer_.Clear();
  EXPECT_TRUE(writer_.Empty());
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
