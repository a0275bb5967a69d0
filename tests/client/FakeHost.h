// A small stand-in for a host program, built on the real kernel, and the
// fixture that starts it.
//
// The test program started with kFakeHostFlag runs RunFakeHost: it creates
// the request segment, the request channel and the ready marker of its own
// pid, answers every request through the requester's result channel and,
// on an empty request (or after --idle-ms without one), removes its objects
// and exits 0. With --no-ready it exits 3 at once, without any object.
//
// What it answers depends on the URL:
//   "exit:<code>"      ends at once with <code>, without answering
//   "hang:..."         no answer
//   "sleep:<ms>:..."   waits <ms>, then answers as for any other URL
//   "dead:..."         a dead answer
//   "error:<status>"   a failed navigation with that status text
//   "fill:<n>"         a page without snapshot whose fields sum to n bytes
//                      (content: 'x' repeated)
//   anything else      a page: content PageContent(url, options),
//                      last-modified kLastModified, and the kSnapshotWidth x
//                      kSnapshotHeight blue-green-red snapshot kSnapshotPixels
//                      unless the request switched snapshots off.
#ifndef KUVO_TESTS_CLIENT_FAKEHOST_H
#define KUVO_TESTS_CLIENT_FAKEHOST_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostConnection.h"
#include "HostProcess.h"
#include "PrivateTemp.h"
#include "ScopedEnv.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Testing {

extern const char kFakeHostFlag[];
extern const char kLastModified[];
constexpr int kSnapshotWidth = 3;
constexpr int kSnapshotHeight = 2;
// Blue, green, red of each pixel, top row first.
extern const unsigned char kSnapshotPixels[kSnapshotWidth * kSnapshotHeight * 3];

// The document the fake host returns for a page: the URL and the option
// map's entries as "key=value" lines, sorted by key.
std::string PageContent(const std::string& url, const std::map<std::string, std::string>& options);

int RunFakeHost(const std::vector<std::string>& args);

// Runs each test with TMPDIR set to a private folder (hosts inherit it and
// write their answer files there; the folder goes with the fixture). Afterwards no host started here may be
// running, and neither the hosts' nor this process's result objects may be
// left in /dev/shm, nor any file in the folder.
class HostTest : public ShmTest {
 protected:
  void TearDown() override;

  // Starts the fake host with `args`.
  Client::HostProcess& StartHost(const std::vector<std::string>& args = {});

  // Stops the host through the connection; it must end by itself with 0.
  static void StopHost(Client::HostConnection& connection, Client::HostProcess& host) {
    connection.RequestStop();
    const std::optional<Client::HostProcess::ExitStatus> status = host.WaitForExit(5000);
    ASSERT_TRUE(status) << "host did not stop";
    EXPECT_EQ(status->code, 0);
  }

  // Where answer files go during the test.
  const std::string& Folder() const { return temp_.Path(); }
  std::vector<std::string> SpillFiles() const;

 private:
  PrivateTemp temp_{"client"};
  ScopedEnv tmpDir_{"TMPDIR", temp_.Path()};
  std::vector<std::unique_ptr<Client::HostProcess>> hosts_;
};

}  // namespace Testing
}  // namespace Kuvo

#endif
