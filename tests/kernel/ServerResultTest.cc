#include "ServerResult.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/gil/image_view_factory.hpp>
#include <boost/gil/typedefs.hpp>
#include <gtest/gtest.h>

#include "Channel.h"
#include "Constants.h"
#include "PrivateTemp.h"
#include "ReadAll.h"
#include "ScopedEnv.h"
#include "ScopedSegment.h"
#include "ShmTest.h"
#include "SnapshotReader.h"

namespace Kuvo {
namespace Browser {
namespace {

using Interprocess::ScopedSegment;
using Interprocess::Segment;

typedef Interprocess::Channel<Segment, ServerResult> ResultChannel;

using Interprocess::ToStdString;
using Testing::ReadAll;

// Runs each test with TMPDIR set to a private folder, which must hold no
// file but those the test removes again.
class ServerResultTest : public Testing::ShmTest {
 protected:
  ServerResultTest() : segment_(Name("Results"), 16 << 20) {}

  void TearDown() override {
    EXPECT_EQ(Kuvo::Testing::EntriesContaining(folder_, "_BWIMPL_"), std::vector<std::string>()) << "spill files left";
  }

  template <class View>
  ResultChannel::Ptr Make(const std::string& url, const std::string& lastModified, const std::string& content,
                          const View& view) {
    return ResultChannel::CreateValuePtr(segment_.Get(), segment_.Get(), url.c_str(), lastModified.c_str(),
                                         content.c_str(), view);
  }

  // A record made from a printed file holding `printed`; the file's owner
  // is gone when it returns, as the host's is once the answer is sent.
  ResultChannel::Ptr MakePrinted(const std::string& url, const std::string& content, const std::string& printed,
                                 std::string* path) {
    AnswerFile file;
    *path = file.Path();
    EXPECT_TRUE(file.Write(printed.data(), printed.size()) && file.Close());
    return ResultChannel::CreateValuePtr(segment_.Get(), segment_.Get(), url.c_str(), "12/01/2026 10:00:00",
                                         content.c_str(), file);
  }

  ResultChannel::Ptr MakeWithoutImage(const std::string& url, const std::string& content) {
    return Make(url, "12/01/2026 10:00:00", content, boost::gil::bgr8c_view_t());
  }

  // Reads and removes the file behind a spill URL.
  std::string TakeFile(const Interprocess::String& url) {
    const std::string path = ServerResult::FilePath(ToStdString(url));
    EXPECT_EQ(path.rfind(folder_ + "/_BWIMPL_", 0), 0u) << ToStdString(url);
    struct stat info;
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string data = ReadAll(path);
    ::unlink(path.c_str());
    return data;
  }

  ScopedSegment segment_;
  // A short name: in TheLimitIsOnTheSumOfTheFourFields the spill URL of the
  // snapshot must be shorter than the small image's packed form (46 bytes).
  Testing::PrivateTemp temp_{"r"};
  const std::string folder_ = temp_.Path();
  Testing::ScopedEnv tmpDir_{"TMPDIR", folder_};
};

const std::string kUrl = "http://127.0.0.1/page";
const std::size_t kFixed = kUrl.size() + std::string("12/01/2026 10:00:00").size();

// A 16 x 16 image and the length of its packed form.
struct SmallImage {
  SmallImage() : pixels(3 * 16 * 16, 90) {
    unsigned long bitmapLength = 0;
    const auto bitmap = BitmapWriter<boost::gil::rgb8c_view_t>(View())(&bitmapLength);
    Compressor(bitmap.get(), bitmapLength)(&packedLength);
  }
  boost::gil::rgb8c_view_t View() const {
    return boost::gil::interleaved_view(16, 16, reinterpret_cast<const boost::gil::rgb8_pixel_t*>(pixels.data()),
                                        3 * 16);
  }
  std::vector<unsigned char> pixels;
  unsigned long packedLength = 0;
};

TEST_F(ServerResultTest, TheLimitIsOnTheSumOfTheFourFields) {
  const SmallImage image;
  const std::string fits(kResultRecordLimit - kFixed - image.packedLength, 'a');
  auto inRecord = Make(kUrl, "12/01/2026 10:00:00", fits, image.View());
  EXPECT_EQ(ToStdString(inRecord->url), kUrl);
  EXPECT_EQ(ToStdString(inRecord->lastModified), "12/01/2026 10:00:00");
  EXPECT_EQ(inRecord->content.size(), fits.size());
  EXPECT_EQ(inRecord->snapshot.size(), image.packedLength);

  const std::string oneMore = fits + "a";
  auto spilled = Make(kUrl, "12/01/2026 10:00:00", oneMore, image.View());
  EXPECT_EQ(ToStdString(spilled->url), kUrl);
  EXPECT_EQ(spilled->content.size(), oneMore.size());
  EXPECT_EQ(TakeFile(spilled->snapshot), ToStdString(inRecord->snapshot));
}

TEST_F(ServerResultTest, TextsOverTheLimitWithoutSnapshot) {
  // The empty snapshot moves to an empty file first; its URL then pushes
  // the document out too.
  const std::string content(kResultRecordLimit - kFixed + 1, 'a');
  auto result = MakeWithoutImage(kUrl, content);
  EXPECT_EQ(ToStdString(result->url), kUrl);
  EXPECT_EQ(TakeFile(result->content), content);
  EXPECT_EQ(TakeFile(result->snapshot), "");
}

TEST_F(ServerResultTest, AnOversizedSnapshotGoesToAFileAndTheTextsStay) {
  // Noise does not pack: 1200 x 1200 pixels stay above 4 MiB.
  std::vector<unsigned char> pixels(3 * 1200 * 1200);
  std::mt19937 random(1);
  for (unsigned char& byte : pixels) {
    byte = static_cast<unsigned char>(random());
  }
  const auto view = boost::gil::interleaved_view(
      1200, 1200, reinterpret_cast<const boost::gil::rgb8_pixel_t*>(pixels.data()), 3 * 1200);
  auto result = Make(kUrl, "", "<html></html>", view);
  EXPECT_EQ(ToStdString(result->content), "<html></html>");
  const std::string bitmap = SnapshotReader().Unpack(TakeFile(result->snapshot));
  unsigned long length = 0;
  const auto expected = BitmapWriter<decltype(view)>(view)(&length);
  EXPECT_EQ(bitmap, std::string(expected.get(), length));
}

TEST_F(ServerResultTest, ASmallSnapshotStaysPackedInTheRecord) {
  const unsigned char bgr[] = {1, 2, 3, 4, 5, 6};
  const auto view =
      boost::gil::interleaved_view(2, 1, reinterpret_cast<const boost::gil::bgr8_pixel_t*>(bgr), 6);
  auto result = Make(kUrl, "200", "", view);
  const std::string bitmap = SnapshotReader().Unpack(ToStdString(result->snapshot));
  EXPECT_EQ(bitmap.substr(54), std::string("\x01\x02\x03\x04\x05\x06\0\0", 8));
}

// A spill file that cannot be written (here: the file size limit stops the
// write half-way) leaves four empty fields and no file.
TEST_F(ServerResultTest, AFailedSpillGivesFourEmptyFields) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = MakeWithoutImage(kUrl, std::string(kResultRecordLimit, 'a'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(result->url.empty() && result->lastModified.empty() && result->content.empty() &&
              result->snapshot.empty());
}

// Spill files go to $TMPDIR only when it is an absolute path of a writable
// folder; its URL then names the folder in canonical form.
TEST_F(ServerResultTest, TheSpillFolderComesFromAUsableTmpdirOnly) {
  std::ofstream(folder_ + "/plain") << "not a folder";
  const struct {
    const char* name;
    bool set;
    std::string tmpdir;
    std::string folder;
  } cases[] = {
      {"unset", false, "", "/tmp"},
      {"empty", true, "", "/tmp"},
      {"relative", true, "KuvoRelative/tmp", "/tmp"},
      {"trailing slash", true, folder_ + "/", folder_},
      {"dots and doubled slashes", true, folder_ + "//./sub/../", folder_},
      {"missing folder", true, folder_ + "/missing", "/tmp"},
      {"a file", true, folder_ + "/plain", "/tmp"},
  };
  ::mkdir((folder_ + "/sub").c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set ? ::setenv("TMPDIR", c.tmpdir.c_str(), 1) : ::unsetenv("TMPDIR");
    std::string url;
    ASSERT_EQ(MakeWithoutImage(kUrl, "")->StoreToFile(url, "abc", 0), 3);
    const std::string path = ServerResult::FilePath(url);
    EXPECT_EQ(url, "file:///" + path);
    EXPECT_EQ(path.substr(0, path.rfind('/')), c.folder);
    EXPECT_EQ(ReadAll(path), "abc");
    ::unlink(path.c_str());
  }
  ::rmdir((folder_ + "/sub").c_str());
  ::unlink((folder_ + "/plain").c_str());
}

// A printed answer arrives as a file: the record holds its bytes while they
// fit and names the file (kept for the reader) when they do not; the file
// is never left behind by a record that does not name it.
TEST_F(ServerResultTest, APrintedFileTravelsInTheRecordOrAsItself) {
  const std::string small = "%PDF-1.4 small";
  const std::string medium(200, 'm');  // longer than the file's URL
  const std::string large(kResultRecordLimit, 'p');
  const struct {
    const char* name;
    const std::string& printed;
    std::string content;
    bool named;
  } cases[] = {
      {"fits", small, "<html></html>", false},
      {"one byte over", medium, std::string(kResultRecordLimit - kFixed - medium.size() + 1, 'a'), true},
      {"large", large, "<html></html>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    auto result = MakePrinted(kUrl, c.content, c.printed, &path);
    EXPECT_EQ(ToStdString(result->url), kUrl);
    EXPECT_EQ(result->content.size(), c.content.size());
    if (c.named) {
      EXPECT_EQ(ToStdString(result->snapshot), "file:///" + path);
      EXPECT_EQ(TakeFile(result->snapshot), c.printed);
    } else {
      EXPECT_EQ(ToStdString(result->snapshot), c.printed);
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the file outlived its answer";
    }
  }
}

// A document too large for the record beside a printed file leaves only the
// document's file; the printed one goes with its owner.
TEST_F(ServerResultTest, APrintedFileBesideATooLargeUrlIsNotKept) {
  std::string path;
  auto result = MakePrinted(std::string(kResultRecordLimit + 1, 'u'), "doc", "%PDF", &path);
  EXPECT_TRUE(result->url.empty() && result->snapshot.empty());
  EXPECT_EQ(TakeFile(result->content), "doc");  // the tear-down finds no other file
}

TEST_F(ServerResultTest, TextsThatStillDoNotFitKeepOnlyTheDocumentFile) {
  const std::string url(kResultRecordLimit + 1, 'u');
  auto result = MakeWithoutImage(url, "doc");
  EXPECT_TRUE(result->url.empty() && result->lastModified.empty() && result->snapshot.empty());
  EXPECT_EQ(TakeFile(result->content), "doc");  // and no orphaned image file
}

TEST_F(ServerResultTest, SpillFilesLiveInTmpByDefault) {
  ::unsetenv("TMPDIR");
  std::string url;
  ASSERT_EQ(MakeWithoutImage(kUrl, "")->StoreToFile(url, "abc", 0), 3);
  const std::string path = ServerResult::FilePath(url);
  EXPECT_EQ(url.substr(0, 21), "file:////tmp/_BWIMPL_");
  EXPECT_EQ(url.size(), 27u);
  EXPECT_EQ(ReadAll(path), "abc");
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
