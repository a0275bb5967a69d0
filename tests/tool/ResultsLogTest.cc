// ResultsLog: whole lines, appended to a regular file only.
#include "ResultsLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "FileSizeLimit.h"
#include "PrivateTemp.h"
#include "ReadAll.h"

namespace Kuvo {
namespace Client {
namespace {

namespace fs = std::filesystem;

// A line that cannot be appended whole (here: a full disk) is taken back,
// so the next line starts on a line of its own.
TEST(ResultsLogTest, AFailedAppendLeavesNoPartialLine) {
  Testing::PrivateTemp temp("results");
  const fs::path file = fs::path(temp.Path()) / "lines.jsonl";
  std::ofstream(file) << "{\"earlier\":1}\n";
  ResultsLog log(file.string(), -1, "");
  {
    FileSizeLimit limit(fs::file_size(file) + 10);
    EXPECT_THROW(log.Append("{\"url\":\"" + std::string(100, 'x') + "\"}"), std::runtime_error);
  }
  EXPECT_EQ(Testing::ReadAll(file), "{\"earlier\":1}\n");
  log.Append("{\"later\":2}");
  EXPECT_EQ(Testing::ReadAll(file), "{\"earlier\":1}\n{\"later\":2}\n");
}

// A FIFO under the name does not hang the open; neither it nor a folder is
// taken for the file.
TEST(ResultsLogTest, RefusesWhatIsNotARegularFile) {
  Testing::PrivateTemp temp("results");
  const fs::path fifo = fs::path(temp.Path()) / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int folderFd = ::open(temp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderFd, 0);
  EXPECT_THROW(ResultsLog(fifo.string(), folderFd, temp.Path()), std::runtime_error);
  EXPECT_THROW(ResultsLog(temp.Path(), folderFd, temp.Path()), std::runtime_error);
  fs::create_directory(fs::path(temp.Path()) / ResultsLog::kDefaultName);
  EXPECT_THROW(ResultsLog("", folderFd, temp.Path()), std::runtime_error);
  ::close(folderFd);
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
