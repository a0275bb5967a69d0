// AtomicFile: whole files or none under their final names.
#include "AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileSizeLimit.h"
#include "PrivateTemp.h"
#include "ReadAll.h"

namespace Kuvo {
namespace Client {
namespace {

namespace fs = std::filesystem;

// File names directly inside `folder`, as a sorted set. Tests compare it whole to show that no
// temporary file is left.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // Creates "out" inside the private folder and opens it as a directory descriptor. Every Write
  // goes through that descriptor with "out" as the folder name, which then shows in error text
  // such as "cannot write out/page.html: ".
  void SetUp() override {
    fs::create_directory(Folder());
    dirFd_ = ::open(Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd_, 0);
  }
  // Runs before temp_ is destroyed, so the descriptor is closed before the folder is removed.
  void TearDown() override { ::close(dirFd_); }
  fs::path Folder() const { return fs::path(temp_.Path()) / "out"; }
  std::string Write(const std::string& name, const std::string& data) {
    return AtomicFile::Write(dirFd_, "out", name, data.data(), data.size());
  }

  Testing::PrivateTemp temp_{"atomic"};
  int dirFd_ = -1;
};

// "victim" lies outside "out" and "link" points at it. Writing "link" must leave a regular file in
// place of the link while victim keeps "keep me". Write answers "" on success.
TEST_F(AtomicFileTest, ReplacesFilesAndLinksWithoutFollowingThem) {
  const fs::path victim = fs::path(temp_.Path()) / "victim";
  std::ofstream(victim) << "keep me";
  std::ofstream(Folder() / "old") << "old text";
  fs::create_symlink(victim, Folder() / "link");
  ASSERT_EQ(AtomicFile::ProbeCreate(dirFd_), 0);

  EXPECT_EQ(Write("old", "new"), "");
  EXPECT_EQ(Write("link", "written"), "");
  // Empty data still leaves a file named "fresh".
  EXPECT_EQ(Write("fresh", ""), "");
  EXPECT_EQ(Testing::ReadAll(Folder() / "old"), "new");
  EXPECT_FALSE(fs::is_symlink(Folder() / "link"));
  EXPECT_EQ(Testing::ReadAll(Folder() / "link"), "written");
  EXPECT_EQ(Testing::ReadAll(victim), "keep me");
  EXPECT_EQ(Names(Folder()), (std::set<std::string>{"fresh", "link", "old"}));
}

// A write that fails part-way (here: a full disk) leaves the old file whole
// and no temporary file behind.
TEST_F(AtomicFileTest, AFailedWriteKeepsTheOldFile) {
  std::ofstream(Folder() / "page.html") << "old text";
  std::string error;
  {
    // The limit lives only in this block, so the reads after it are not limited. The 10000 bytes
    // are more than the 4096 it allows.
    FileSizeLimit limit(4096);
    error = Write("page.html", std::string(10000, 'x'));
  }
  EXPECT_EQ(error.rfind("cannot write out/page.html: ", 0), 0u) << error;
  EXPECT_EQ(Testing::ReadAll(Folder() / "page.html"), "old text");
  EXPECT_EQ(Names(Folder()), std::set<std::string>{"page.html"});
}

// Writers of one name at once each leave a whole file: temporary names
// never collide.
TEST_F(AtomicFileTest, ConcurrentWritersOfOneNameLeaveOneWholeFile) {
  // Eight threads each write 20 times, each with 65536 bytes of its own letter ('a' to 'h').
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string data(65536, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) EXPECT_EQ(Write("shared", data), "");
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string result = Testing::ReadAll(Folder() / "shared");
  ASSERT_EQ(result.size(), 65536u);
  // The file must hold one letter throughout. A mix of letters would mean two writers' data ended
  // up in one file.
  EXPECT_EQ(result, std::string(result.size(), result[0]));
  // Every temporary name is gone once the writers finish.
  EXPECT_EQ(Names(Folder()), std::set<std::string>{"shared"});
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
