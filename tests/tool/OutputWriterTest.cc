#include "OutputWriter.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "BitmapFixture.h"
#include "OutputNames.h"
#include "ReadAll.h"

namespace Kuvo {
namespace Client {
namespace {

namespace fs = std::filesystem;

// A private folder, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "output-writer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(Testing::ReadAll(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Every entry below `root`, as paths relative to it.
std::set<std::string> Listing(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries.insert(fs::relative(entry.path(), root).string());
  }
  return entries;
}

QJsonObject Parse(const std::string& line) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
  EXPECT_TRUE(document.isObject()) << line;
  return document.object();
}

PageResult MakePage(const std::string& content, const std::string& bitmap) {
  PageResult page;
  page.kind = PageResult::Kind::Page;
  page.url = "https://example.org/final";
  page.lastModified = "03/14/2024 09:26:53";
  page.content = content;
  page.bitmap = bitmap;
  return page;
}

const char kHtml[] =
    "<html><head><title>T</title></head><body region=\"0,400,300,0\">"
    "<div id=\"main\" region=\"20,110,70,10\"><p>hello</p></div></body></html>";

class OutputWriterTest : public ::testing::Test {
 protected:
  OutputWriter::Settings Settings(bool keepBitmap = false, bool regions = false) const {
    OutputWriter::Settings settings;
    settings.folder = dir_ / "out";
    settings.keepBitmap = keepBitmap;
    settings.regions = regions;
    return settings;
  }
  fs::path Out() const { return dir_.path() / "out"; }

  TempDir dir_;
};

TEST_F(OutputWriterTest, PageWritesPngHtmlAndLine) {
  OutputWriter writer(Settings());
  const std::string url = "https://example.org/start?q=1";
  const PageResult page = MakePage(kHtml, MakeBitmap(5, 3));
  const std::string line = writer.Write(url, &page, "page", 1234);
  const std::string stem = OutputNames::Stem(url);

  QImage png;
  ASSERT_TRUE(png.load(QString::fromStdString((Out() / (stem + ".png")).string()), "PNG"));
  EXPECT_EQ(png.width(), 5);
  EXPECT_EQ(png.height(), 3);
  EXPECT_EQ(png.pixelColor(4, 2), QColor(160, 100, 200));
  EXPECT_EQ(png.pixelColor(0, 0), QColor(0, 0, 200));
  EXPECT_EQ(Testing::ReadAll(Out() / (stem + ".html")), kHtml);
  EXPECT_EQ(Listing(Out()), (std::set<std::string>{stem + ".png", stem + ".html", "results.jsonl"}));

  const std::vector<std::string> lines = Lines(Out() / "results.jsonl");
  ASSERT_EQ(lines, std::vector<std::string>{line});
  const QJsonObject json = Parse(line);
  EXPECT_EQ(json.value("url").toString().toStdString(), url);
  EXPECT_EQ(json.value("finalUrl").toString(), "https://example.org/final");
  EXPECT_EQ(json.value("kind").toString(), "page");
  EXPECT_TRUE(json.value("status").isNull());
  EXPECT_EQ(json.value("lastModified").toString(), "03/14/2024 09:26:53");
  EXPECT_EQ(json.value("milliseconds").toVariant().toLongLong(), 1234);
  EXPECT_TRUE(json.value("error").isNull());
  const QJsonObject files = json.value("files").toObject();
  const QJsonObject bytes = json.value("bytes").toObject();
  EXPECT_EQ(files.value("png").toString().toStdString(), stem + ".png");
  EXPECT_EQ(files.value("document").toString().toStdString(), stem + ".html");
  EXPECT_EQ(bytes.value("png").toInt(), static_cast<int>(fs::file_size(Out() / (stem + ".png"))));
  EXPECT_EQ(bytes.value("document").toInt(), static_cast<int>(sizeof(kHtml) - 1));
  for (const char* absent : {"bmp", "regions"}) {
    EXPECT_TRUE(files.value(absent).isNull()) << absent;
    EXPECT_TRUE(bytes.value(absent).isNull()) << absent;
  }
  EXPECT_EQ(json.size(), 9);
}

TEST_F(OutputWriterTest, KeepsBitmapAndWritesRegions) {
  OutputWriter writer(Settings(/*keepBitmap=*/true, /*regions=*/true));
  const std::string bitmap = MakeBitmap(2, 2);
  const PageResult page = MakePage(kHtml, bitmap);
  const QJsonObject json = Parse(writer.Write("https://example.org/", &page, "page", 5));
  const std::string stem = OutputNames::Stem("https://example.org/");

  EXPECT_EQ(Testing::ReadAll(Out() / (stem + ".bmp")), bitmap);
  const QJsonObject files = json.value("files").toObject();
  EXPECT_EQ(files.value("bmp").toString().toStdString(), stem + ".bmp");
  EXPECT_EQ(json.value("bytes").toObject().value("bmp").toInt(), static_cast<int>(bitmap.size()));
  EXPECT_EQ(files.value("regions").toString().toStdString(), stem + ".regions.json");

  const std::string regions = Testing::ReadAll(Out() / (stem + ".regions.json"));
  EXPECT_EQ(json.value("bytes").toObject().value("regions").toInt(), static_cast<int>(regions.size()));
  const QJsonArray elements = QJsonDocument::fromJson(QByteArray::fromStdString(regions)).array();
  const QJsonArray expected = {
      QJsonObject{{"tag", "body"}, {"id", QJsonValue::Null}, {"region", QJsonArray{0, 400, 300, 0}}},
      QJsonObject{{"tag", "div"}, {"id", "main"}, {"region", QJsonArray{20, 110, 70, 10}}},
  };
  EXPECT_EQ(elements, expected) << regions;
}

TEST_F(OutputWriterTest, XmlDocumentGetsXmlFileAndNoPng) {
  OutputWriter writer(Settings(/*keepBitmap=*/true, /*regions=*/false));
  const std::string xml = "<?xml version=\"1.0\"?>\n<feed><entry/></feed>";
  const PageResult page = MakePage(xml, "");
  const QJsonObject json = Parse(writer.Write("https://example.org/feed", &page, "page", 1));
  const std::string stem = OutputNames::Stem("https://example.org/feed");

  EXPECT_EQ(Testing::ReadAll(Out() / (stem + ".xml")), xml);
  EXPECT_EQ(Listing(Out()), (std::set<std::string>{stem + ".xml", "results.jsonl"}));
  const QJsonObject files = json.value("files").toObject();
  EXPECT_EQ(files.value("document").toString().toStdString(), stem + ".xml");
  EXPECT_TRUE(files.value("png").isNull());
  EXPECT_TRUE(files.value("bmp").isNull());
}

TEST_F(OutputWriterTest, AnswersWithoutAPageWriteOnlyTheLine) {
  PageResult error;
  error.kind = PageResult::Kind::Error;
  error.url = "https://example.org/missing";
  error.status = 404;
  PageResult errorNoStatus = error;
  errorNoStatus.status = -1;
  PageResult dead;
  dead.kind = PageResult::Kind::Dead;
  dead.url = "https://example.org/dead";
  PageResult failed;

  struct Case {
    const PageResult* result;
    const char* kind;
    QJsonValue finalUrl;
    QJsonValue status;
  };
  const Case cases[] = {
      {&error, "error", "https://example.org/missing", 404},
      {&errorNoStatus, "error", "https://example.org/missing", QJsonValue::Null},
      {&dead, "dead", "https://example.org/dead", QJsonValue::Null},
      {&failed, "failed", QJsonValue::Null, QJsonValue::Null},
      {nullptr, "timeout", QJsonValue::Null, QJsonValue::Null},
      {nullptr, "failed", QJsonValue::Null, QJsonValue::Null},
  };
  OutputWriter writer(Settings(true, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const QJsonObject json = Parse(writer.Write("https://example.org/asked", c.result, c.kind, 30000));
    EXPECT_EQ(json.value("kind").toString(), c.kind);
    EXPECT_EQ(json.value("url").toString(), "https://example.org/asked");
    EXPECT_EQ(json.value("finalUrl"), c.finalUrl);
    EXPECT_EQ(json.value("status"), c.status);
    EXPECT_TRUE(json.value("lastModified").isNull());
    EXPECT_EQ(json.value("milliseconds").toInt(), 30000);
    EXPECT_TRUE(json.value("error").isNull());
    for (const char* file : {"png", "bmp", "document", "regions"}) {
      EXPECT_TRUE(json.value("files").toObject().value(file).isNull()) << file;
      EXPECT_TRUE(json.value("bytes").toObject().value(file).isNull()) << file;
    }
  }
  EXPECT_EQ(Listing(Out()), std::set<std::string>{"results.jsonl"});
  EXPECT_EQ(Lines(Out() / "results.jsonl").size(), std::size(cases));
}

TEST_F(OutputWriterTest, AppendsToExistingResultsAndCreatesParents) {
  OutputWriter::Settings settings = Settings();
  settings.folder = dir_ / "a/b/c";
  fs::create_directories(settings.folder);
  WriteText(fs::path(settings.folder) / "results.jsonl", "{\"earlier\":1}\n");
  {
    OutputWriter writer(settings);
    writer.Write("https://example.org/", nullptr, "timeout", 1);
  }
  OutputWriter again(settings);
  again.Write("https://example.org/", nullptr, "timeout", 2);
  const std::vector<std::string> lines = Lines(fs::path(settings.folder) / "results.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"earlier\":1}");

  settings.folder = dir_ / "new/deeper";
  OutputWriter created(settings);
  EXPECT_TRUE(fs::is_regular_file(fs::path(settings.folder) / "results.jsonl"));
}

TEST_F(OutputWriterTest, RefusesUnusableFolders) {
  WriteText(dir_.path() / "file", "x");
  fs::create_directories(Out());
  fs::create_symlink(dir_.path() / "elsewhere.jsonl", Out() / "results.jsonl");
  fs::create_directories(dir_.path() / "fifo-out");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo-out" / "results.jsonl").c_str(), 0600), 0);

  for (const std::string& folder :
       {dir_ / "file/out", dir_ / "file", Out().string(), dir_ / "fifo-out", std::string()}) {
    SCOPED_TRACE(folder);
    OutputWriter::Settings settings;
    settings.folder = folder;
    EXPECT_THROW(OutputWriter{settings}, std::runtime_error);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.jsonl"));

  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(dir_.path() / "locked");
    fs::permissions(dir_.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    OutputWriter::Settings settings;
    settings.folder = dir_ / "locked";
    EXPECT_THROW(OutputWriter{settings}, std::runtime_error);
  }
}

// Symbolic links planted under the file names are replaced, not written
// through; nothing appears beside the folder.
TEST_F(OutputWriterTest, WritesNothingOutsideTheFolder) {
  fs::create_directories(Out());
  WriteText(dir_.path() / "victim", "keep me");
  const std::string url = "https://example.org/../../x";
  const std::string stem = OutputNames::Stem(url);
  for (const char* extension : {".png", ".bmp", ".html", ".regions.json"}) {
    fs::create_symlink(dir_.path() / "victim", Out() / (stem + extension));
  }
  // The second answer for the same URL is written under "<stem>-2".
  fs::create_symlink(dir_.path() / "dangling", Out() / (stem + "-2.xml"));
  const auto beside = [this] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> before = beside();

  OutputWriter writer(Settings(true, true));
  const PageResult page = MakePage(kHtml, MakeBitmap(3, 3));
  writer.Write(url, &page, "page", 1);
  const PageResult xml = MakePage("<a/>", "");
  for (const std::string& asked : {url, std::string("file:///etc/passwd"), std::string("../../x"), std::string("")}) {
    writer.Write(asked, &xml, "page", 1);
  }

  EXPECT_EQ(Testing::ReadAll(dir_.path() / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(dir_.path() / "dangling"));
  EXPECT_EQ(beside(), before);
  EXPECT_EQ(before, (std::set<std::string>{"out", "victim"}));
  for (const std::string& asked : {std::string("file:///etc/passwd"), std::string("../../x"), std::string("")}) {
    EXPECT_TRUE(fs::is_regular_file(Out() / (OutputNames::Stem(asked) + ".xml"))) << asked;
  }
  for (const auto& entry : fs::directory_iterator(Out())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(entry.is_symlink()) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string::npos) << name;
    EXPECT_NE(name.front(), '.') << name << ": temporary file left behind";
  }
}

// A file that cannot be written is not reported as written: its name is
// null, the reason is in the line, and Write throws after appending it.
TEST_F(OutputWriterTest, ReportsFilesThatCannotBeWritten) {
  const std::string url = "https://example.org/blocked";
  const std::string stem = OutputNames::Stem(url);
  fs::create_directories(Out() / (stem + ".html") / "occupied");
  OutputWriter writer(Settings());

  const PageResult badBitmap = MakePage(kHtml, "BM not really a bitmap");
  EXPECT_THROW(writer.Write(url, &badBitmap, "page", 1), std::runtime_error);

  const std::vector<std::string> lines = Lines(Out() / "results.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  const QJsonObject json = Parse(lines[0]);
  // The line agrees with the run's count: the page failed.
  EXPECT_EQ(json.value("kind").toString(), "failed");
  EXPECT_TRUE(json.value("files").toObject().value("png").isNull());
  EXPECT_TRUE(json.value("files").toObject().value("document").isNull());
  const std::string error = json.value("error").toString().toStdString();
  EXPECT_EQ(error.rfind("write failed: ", 0), 0u) << error;
  EXPECT_NE(error.find(stem + ".png"), std::string::npos) << error;
  EXPECT_NE(error.find(stem + ".html"), std::string::npos) << error;
  for (const auto& entry : fs::directory_iterator(Out())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary file left behind";
  }
}

// Each format read back by Qt's own readers; -O's file goes exactly where
// it is named; the lines can go to a file of their own.
TEST_F(OutputWriterTest, ImageFormatsExactOutputFileAndResultsElsewhere) {
  struct Case {
    const char* format;
    const char* extension;
    const char* reader;
  };
  const Case cases[] = {{"png", ".png", "PNG"}, {"jpeg", ".jpg", "JPEG"}, {"bmp", ".bmp", "BMP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    OutputWriter::Settings settings = Settings();
    settings.imageFormat = c.format;
    settings.quality = 95;
    settings.folder = (Out() / c.format).string();
    OutputWriter writer(settings);
    const std::string url = "https://example.org/shot";
    const PageResult page = MakePage(kHtml, MakeBitmap(5, 3));
    const QJsonObject json = Parse(writer.Write(url, &page, "page", 1));
    const std::string name = OutputNames::Stem(url) + c.extension;
    EXPECT_EQ(json.value("files").toObject().value("image").toString().toStdString(), name);
    EXPECT_EQ(json.value("files").toObject().value("png").isNull(), std::string(c.format) != "png");
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString((Out() / c.format / name).string()), c.reader));
    EXPECT_EQ(image.size(), QSize(5, 3));
  }

  OutputWriter::Settings settings = Settings();
  settings.imageFormat = "jpeg";
  settings.outputFile = (dir_.path() / "exact.jpeg").string();
  settings.resultsFile = (dir_.path() / "lines.jsonl").string();
  OutputWriter writer(settings);
  const PageResult page = MakePage(kHtml, MakeBitmap(4, 2));
  const QJsonObject json = Parse(writer.Write("https://example.org/o", &page, "page", 1));
  EXPECT_EQ(json.value("files").toObject().value("image").toString().toStdString(), settings.outputFile);
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(settings.outputFile), "JPEG"));
  EXPECT_EQ(image.size(), QSize(4, 2));
  EXPECT_EQ(Lines(settings.resultsFile).size(), 1u);
  EXPECT_FALSE(fs::exists(Out() / "results.jsonl"));
}

// PNGs are written row by row from the bitmap, bottom-up (as hosts send
// them) or top-down, at widths with and without row padding; Qt's reader
// sees the bitmap's pixels.
TEST_F(OutputWriterTest, PngRowsMatchTheBitmapInBothRowOrders) {
  OutputWriter writer(Settings());
  for (const int width : {4, 5, 7}) {
    for (const bool topDown : {false, true}) {
      SCOPED_TRACE(std::to_string(width) + (topDown ? " top-down" : " bottom-up"));
      std::string bitmap = MakeBitmap(width, 3);
      if (topDown) {
        const std::size_t row = (3 * width + 3) & ~3;
        std::string flipped = bitmap.substr(0, 54);
        for (int y = 2; y >= 0; --y) flipped += bitmap.substr(54 + row * y, row);
        Put32(flipped, 22, static_cast<std::uint32_t>(-3));
        bitmap = flipped;
      }
      const std::string url = "https://example.org/rows/" + std::to_string(width) + (topDown ? "t" : "b");
      const PageResult page = MakePage(kHtml, bitmap);
      writer.Write(url, &page, "page", 1);
      QImage png;
      ASSERT_TRUE(png.load(QString::fromStdString((Out() / (OutputNames::Stem(url) + ".png")).string()), "PNG"));
      ASSERT_EQ(png.size(), QSize(width, 3));
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < width; ++x) {
          EXPECT_EQ(png.pixelColor(x, y), QColor(x * 40, y * 50, 200)) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(OutputWriterTest, TheSameUrlTwiceKeepsBothAnswersFiles) {
  OutputWriter writer(Settings());
  const std::string url = "https://example.org/again";
  const PageResult first = MakePage("<html><body>first</body></html>", MakeBitmap(2, 2));
  const PageResult second = MakePage("<html><body>second</body></html>", MakeBitmap(3, 3));
  const QJsonObject one = Parse(writer.Write(url, &first, "page", 1));
  const QJsonObject two = Parse(writer.Write(url, &second, "page", 2));
  const std::string stem = OutputNames::Stem(url);
  EXPECT_EQ(one.value("files").toObject().value("document").toString().toStdString(), stem + ".html");
  EXPECT_EQ(two.value("files").toObject().value("document").toString().toStdString(), stem + "-2.html");
  EXPECT_EQ(Testing::ReadAll(Out() / (stem + ".html")), "<html><body>first</body></html>");
  EXPECT_EQ(Testing::ReadAll(Out() / (stem + "-2.html")), "<html><body>second</body></html>");
  EXPECT_EQ(Listing(Out()), (std::set<std::string>{stem + ".png", stem + ".html", stem + "-2.png", stem + "-2.html",
                                                   "results.jsonl"}));
}

TEST_F(OutputWriterTest, ConcurrentWritesKeepLinesWhole) {
  OutputWriter writer(Settings(false, true));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // Long texts make torn lines likely if appends were not serialized.
  const std::string padding(20000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string url = "https://example.org/" + std::to_string(t) + "/" + std::to_string(i) + "?" + padding;
        const PageResult page = MakePage(kHtml, MakeBitmap(4, 4));
        writer.Write(url, i % 2 ? &page : nullptr, i % 2 ? "page" : "timeout", t * 1000 + i);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<std::string> lines = Lines(Out() / "results.jsonl");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<long long> seen;
  for (const std::string& line : lines) {
    const QJsonObject json = Parse(line);
    const long long ms = json.value("milliseconds").toVariant().toLongLong();
    const std::string expected =
        "https://example.org/" + std::to_string(ms / 1000) + "/" + std::to_string(ms % 1000) + "?" + padding;
    EXPECT_EQ(json.value("url").toString().toStdString(), expected);
    seen.insert(ms);
  }
  EXPECT_EQ(seen.size(), lines.size());
  // Each page: png, html, regions.
  EXPECT_EQ(Listing(Out()).size(), 1u + 3u * kThreads * (kPerThread / 2));
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
