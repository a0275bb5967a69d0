/*
 * Builds result records directly in a shared segment, the way a host writes them, and checks how
 * PageResult::FromRecord reads them back. The checks cover the kind, status, reason and
 * lastModified it derives from the fields, and the unpacking of the snapshot into a bitmap. They
 * also cover answers spilled to "_BWIMPL_" files, which are read and then deleted, PDF answers,
 * and the errors for unreadable snapshots. The fixture supplies a fixed noise picture, a helper
 * that writes spill files into the test's folder, and a helper that overwrites fields so the tests
 * can plant file URLs or raw bytes.
 */
#include "PageResult.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/gil/image_view_factory.hpp>
#include <boost/gil/typedefs.hpp>
#include <gtest/gtest.h>

#include "BitmapWriter.h"
#include "ClientError.h"
#include "Constants.h"
#include "FakeHost.h"
#include "PdfSettings.h"
#include "PendingRequest.h"
#include "ScopedSegment.h"

namespace Kuvo {
namespace Client {
namespace {

// The channel type whose records a PendingRequest receives.
typedef PendingRequest::ResultChannel ResultChannel;
// A read-only view of 8-bit BGR pixels. Record packs it, and BitmapWriter renders it as a bitmap.
typedef boost::gil::bgr8c_view_t View;

// Contains colons but no ": ", so it is never taken for a reason.
const char kDate[] = "01/02/2024 03:04:05";

// Records are built here as a host builds them, in a segment of the size a
// PendingRequest uses.
class PageResultTest : public Kuvo::Testing::HostTest {
 protected:
  // The segment has the same size as a PendingRequest's result segment, so records that fit here
  // would fit there.
  PageResultTest() : segment_(Name("Results"), PendingRequest::kResultSegmentSize) {
    // A 64 x 64 picture of noise: it packs to far more than a file URL's
    // length, so it is the first thing moved out of an oversized record.
    unsigned state = 12345;
    // A linear congruential step with a fixed seed gives the same noise on every run. Each byte
    // takes bits 16 to 23 of the state.
    for (unsigned char& byte : pixels_) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<unsigned char>(state >> 16);
    }
  }

  View Picture() const {
    // 64 x 64 pixels, with a row stride of 64 * 3 bytes and no padding.
    return boost::gil::interleaved_view(64, 64, reinterpret_cast<const boost::gil::bgr8_pixel_t*>(pixels_), 64 * 3);
  }

  std::string PictureBitmap() const {
    unsigned long length = 0;
    // The bitmap FromRecord is expected to produce from the packed picture. BitmapWriter reports
    // its length through the out parameter.
    const boost::shared_array<char> bitmap = Browser::BitmapWriter<View>(Picture())(&length);
    return std::string(bitmap.get(), length);
  }

  // A default View stands for a record without a snapshot, which reads back as an empty bitmap.
  ResultChannel::Ptr Record(const std::string& url, const std::string& lastModified, const std::string& content,
                            const View& view = View()) {
    return ResultChannel::CreateValuePtr(segment_.Get(), segment_.Get(), url.c_str(), lastModified.c_str(),
                                         content.c_str(), view);
  }

  // A file in the test's folder, as a host leaves one; returns its URL.
  std::string SpillFile(const std::string& name, const std::string& data) {
    // O_EXCL makes the open fail, and the EXPECT with it, if a file of that name is still in the
    // folder.
    const std::string path = Folder() + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    return "file:///" + path;
  }

  // Overwrites a field after the record is built, to put a file URL or raw bytes where a host
  // would put them.
  static void Assign(Interprocess::String& field, const std::string& text) { field.assign(text.begin(), text.end()); }

  Interprocess::ScopedSegment segment_;
  unsigned char pixels_[64 * 64 * 3];
};

TEST_F(PageResultTest, ClassifiesEveryKindOfAnswer) {
  struct Case {
    const char* name;
    std::string url, lastModified, content;
    bool picture;
    PageResult::Kind kind;
    int status;
    std::string readLastModified, readContent;
  };
  // Three slashes: the path that follows is relative, so this is not an answer file's URL.
  const std::string decoy = "file:///" + std::string("tmp/_BWIMPL_abcdef");
  const Case cases[] = {
      {"page", "http://a/", kDate, "<html>x</html>", true, PageResult::Kind::Page, -1, kDate, "<html>x</html>"},
      {"page without date or snapshot", "http://a/", "", "<p/>", false, PageResult::Kind::Page, -1, "", "<p/>"},
      {"error with status", "http://a/", "404", "", false, PageResult::Kind::Error, 404, "", ""},
      {"error without status", "http://a/", "", "", false, PageResult::Kind::Error, -1, "", ""},
      {"error with a platform error code", "http://a/", "-2146697211", "", false, PageResult::Kind::Error,
       -2146697211, "", ""},
      {"a lone minus is a page", "http://a/", "-", "", false, PageResult::Kind::Page, -1, "-", ""},
      {"waits not met", "http://a/", "timeout: wait_for not met within 5 ms", "", false, PageResult::Kind::Timeout,
       -1, "", ""},
      {"error with the host's reason", "http://a/", "error: selector: no element matches", "", false,
       PageResult::Kind::Error, -1, "", ""},
      {"dead", "http://a/", "DEAD", "DEAD", false, PageResult::Kind::Dead, -1, "", ""},
      {"failed", "", "", "", false, PageResult::Kind::Failed, -1, "", ""},
      // Documents that only look like answer files stay documents.
      {"document naming a file", "http://a/", kDate, "file:////tmp/_BWIMPL_abcdef", false, PageResult::Kind::Page,
       -1, kDate, "file:////tmp/_BWIMPL_abcdef"},
      {"document naming another file", "", "", "file:///etc/passwd", false, PageResult::Kind::Page, -1, "",
       "file:///etc/passwd"},
      {"relative file URL", "", "", decoy, false, PageResult::Kind::Page, -1, "", decoy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultChannel::Ptr record = Record(c.url, c.lastModified, c.content, c.picture ? Picture() : View());
    const PageResult result = PageResult::FromRecord(*record);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.url, c.url);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.lastModified, c.readLastModified);
    EXPECT_EQ(result.content, c.readContent);
    // A reason is expected only for records with no content and no picture whose lastModified
    // contains ": ". The reason is the text after the first ": ", for example "wait_for not met
    // within 5 ms" from the timeout case.
    const std::string::size_type colon = c.lastModified.find(": ");
    const bool explained = c.content.empty() && !c.picture && colon != std::string::npos;
    EXPECT_EQ(result.reason, explained ? c.lastModified.substr(colon + 2) : "");
    EXPECT_EQ(result.bitmap, c.picture ? PictureBitmap() : std::string());
    EXPECT_FALSE(result.contentFromFile);
    EXPECT_FALSE(result.snapshotFromFile);
  }
}

// The content names a real "_BWIMPL_" file in the folder, yet FromRecord returns the URL as text
// and leaves the file in place, so the test deletes it itself.
TEST_F(PageResultTest, DocumentThatNamesAnExistingFileLeavesItAlone) {
  const std::string url = SpillFile("_BWIMPL_keep01", "not ours");
  const ResultChannel::Ptr record = Record("http://a/", kDate, url);
  const PageResult result = PageResult::FromRecord(*record);
  EXPECT_EQ(result.content, url);
  EXPECT_EQ(SpillFiles(), std::vector<std::string>{"_BWIMPL_keep01"});
  ::unlink((Folder() + "/_BWIMPL_keep01").c_str());
}

TEST_F(PageResultTest, RecognisesAnswerFileUrlsStrictly) {
  const struct {
    const char* text;
    bool spill;
  } cases[] = {
      {"file:////tmp/_BWIMPL_ab12CD", true},
      {"file:////var/tmp/x/_BWIMPL_1", true},
      {"file:///tmp/_BWIMPL_ab12CD", false},  // not an absolute path
      {"file:////tmp/_BWIMPL_", false},       // no unique part
      {"file:////tmp/x_BWIMPL_ab12CD", false},
      {"file:////tmp/_BWIMPL_ab/passwd", false},
      {"FILE:////tmp/_BWIMPL_ab12CD", false},
      {"http://host/_BWIMPL_ab12CD", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageResult::IsSpillUrl(c.text), c.spill) << c.text;
  }
  // The explicit length of 24 keeps the embedded NUL after "a", and the name is rejected.
  EXPECT_FALSE(PageResult::IsSpillUrl(std::string("file:////tmp/_BWIMPL_a\0b", 24)));
}

TEST_F(PageResultTest, ReadsAndDeletesTheFilesOfOversizedRecords) {
  const std::size_t limit = Browser::kResultRecordLimit;
  // A file URL as the host writes it: "file:///" + folder + "/_BWIMPL_" + 6.
  const std::size_t fileUrlLength = 8 + Folder().size() + 15;
  const std::string url = "http://a/";
  struct Case {
    const char* name;
    std::string url;
    std::size_t contentLength;
    bool snapshotFile, contentFile;
    bool keepsUrl;
  };
  // sizeof(kDate) counts the trailing NUL, so "- sizeof(kDate) + 1" removes its 19 characters. url
  // (9 bytes), date, file URL and content then add up to exactly limit.
  const Case cases[] = {
      // Once the picture has moved, the fields sum to exactly the limit.
      {"picture moves", url, limit - url.size() - sizeof(kDate) + 1 - fileUrlLength, true, false, true},
      {"picture and document move", url, limit, true, true, true},
      // Even the document's URL leaves no room: only the document remains.
      {"only the document remains", std::string(limit, 'u'), 10, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content(c.contentLength, 'c');
    const ResultChannel::Ptr record = Record(c.url, kDate, content, Picture());
    // Building the record already spills the picture, the document or both to files, before
    // FromRecord runs.
    ASSERT_EQ(SpillFiles().size(), std::size_t(c.snapshotFile) + std::size_t(c.contentFile));

    const PageResult result = PageResult::FromRecord(*record);
    EXPECT_EQ(result.kind, PageResult::Kind::Page);
    EXPECT_EQ(result.snapshotFromFile, c.snapshotFile);
    EXPECT_EQ(result.contentFromFile, c.contentFile);
    EXPECT_EQ(result.content, content);
    // When the URL alone fills the record, it is dropped and reads back empty.
    EXPECT_EQ(result.url, c.keepsUrl ? c.url : "");
    EXPECT_EQ(result.bitmap, c.snapshotFile ? PictureBitmap() : std::string());
    // Every file that FromRecord read is gone afterwards.
    EXPECT_EQ(SpillFiles(), std::vector<std::string>());
  }
}

// A PDF answer, in the field or in a file, is handed over as it came and
// never unpacked; a field that only starts like the marker is a snapshot.
TEST_F(PageResultTest, APdfAnswerIsTheFileNotABitmap) {
  const std::string pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n" + std::string(300000, 'p') + "\n%%EOF\n";
  // FromRecord removes the marker, and result.pdf is the rest of the field byte for byte.
  const std::string field = Browser::PdfSettings::kAnswerMarker + pdf;
  for (const bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "in a file" : "in the field");
    const ResultChannel::Ptr record = Record("http://a/", kDate, "<html/>");
    Assign(record->snapshot, inFile ? SpillFile("_BWIMPL_pdf001", field) : field);
    const PageResult result = PageResult::FromRecord(*record);
    EXPECT_EQ(result.kind, PageResult::Kind::Page);
    EXPECT_TRUE(result.pdf == pdf);
    EXPECT_TRUE(result.bitmap.empty());
    EXPECT_EQ(SpillFiles(), std::vector<std::string>());
  }
  const ResultChannel::Ptr record = Record("http://a/", kDate, "<html/>");
  // "KuvoPDF" only begins like the marker, so it is read as a packed snapshot and fails to unpack.
  Assign(record->snapshot, "KuvoPDF");
  EXPECT_THROW(PageResult::FromRecord(*record), ClientError);
}

TEST_F(PageResultTest, UnreadableSnapshotIsAClientErrorAndAllFilesGo) {
  std::string packed;
  {
    // The record sits in its own scope so that it is released once its packed snapshot bytes have
    // been copied.
    const ResultChannel::Ptr record = Record("http://a/", kDate, "x", Picture());
    packed.assign(record->snapshot.data(), record->snapshot.size());
  }
  // Keeps the first half and the last 4 bytes, which drops the middle of the packed data.
  const std::string truncated = packed.substr(0, packed.size() / 2) + packed.substr(packed.size() - 4);
  struct Case {
    const char* name;
    std::string snapshot;  // the field, or the data of a file when `inFile`
    bool inFile;
    bool contentInFile;
  };
  const Case cases[] = {
      {"garbage", "garbage!", false, false},
      {"too short", "ab", false, false},
      {"truncated block", truncated, false, false},
      {"garbage in a file", "garbage!", true, false},
      {"garbage in a file beside the document's", "garbage!", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultChannel::Ptr record = Record("http://a/", kDate, "<html/>");
    Assign(record->snapshot, c.inFile ? SpillFile("_BWIMPL_snap01", c.snapshot) : c.snapshot);
    if (c.contentInFile) {
      Assign(record->content, SpillFile("_BWIMPL_text01", "<html/>"));
    }
    try {
      PageResult::FromRecord(*record);
      ADD_FAILURE() << "no error";
    } catch (const ClientError& error) {
      // Every snapshot failure is reported with the prefix "Snapshot: ".
      EXPECT_EQ(std::string(error.what()).rfind("Snapshot: ", 0), 0u) << error.what();
    }
    // Even when FromRecord throws, it deletes every spill file that the record names.
    EXPECT_EQ(SpillFiles(), std::vector<std::string>());
  }

  // A named file that is missing is an error too, and the other file goes.
  const ResultChannel::Ptr record = Record("http://a/", kDate, "<html/>");
  // This file URL names a file that was never written.
  Assign(record->snapshot, "file:///" + Folder() + "/_BWIMPL_gone01");
  Assign(record->content, SpillFile("_BWIMPL_text02", "<html/>"));
  EXPECT_THROW(PageResult::FromRecord(*record), ClientError);
  EXPECT_EQ(SpillFiles(), std::vector<std::string>());
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
