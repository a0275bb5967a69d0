// render_client end to end: the real tool with the real host, against the
// loopback fixture server.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "HostObjects.h"
#include "HostProcess.h"
#include "PdfReaders.h"
#include "PrivateTemp.h"
#include "RunProgram.h"
#include "ScopedEnv.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Client {
namespace {

namespace fs = std::filesystem;
using Testing::FixtureServer;
using Testing::ProgramRun;

std::vector<QJsonObject> ResultLines(const std::string& folder) {
  std::vector<QJsonObject> lines;
  std::ifstream in(folder + "/results.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
  }
  return lines;
}

std::string Text(const QJsonObject& line, const char* key) { return line.value(key).toString().toStdString(); }

// Shared-memory objects of host processes that no longer run.
std::vector<std::string> DeadHostObjects() {
  std::vector<std::string> dead;
  for (const std::string& name : Testing::EntriesContaining("/dev/shm", "Kuvo_Browser_")) {
    const std::size_t start = name.find("Kuvo_Browser_") + 13;
    const pid_t pid = std::atoi(name.c_str() + start);
    if (pid > 0 && ::kill(pid, 0) != 0) {
      dead.push_back(name);
    }
  }
  return dead;
}

// Dead hosts' objects that nobody removes. Tests run side by side, and
// another test's client removes its killed host's objects only once it has
// reaped that host, so an object counts as left behind only if it is still
// there after a few seconds.
std::vector<std::string> OrphanedHostObjects() {
  std::vector<std::string> orphans = DeadHostObjects();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!orphans.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> now = DeadHostObjects();
    std::vector<std::string> still;
    std::copy_if(orphans.begin(), orphans.end(), std::back_inserter(still), [&now](const std::string& name) {
      return std::find(now.begin(), now.end(), name) != now.end();
    });
    orphans.swap(still);
  }
  return orphans;
}

// Runs the tool in a private folder (its output folder is "out" inside);
// the hosts keep their temporary and runtime files in another one.
class RenderClientTest : public ::testing::Test {
 protected:
  RenderClientTest()
      : folder_(work_.Path()),
        out_(folder_ + "/out"),
        tmpDir_("TMPDIR", hostTemp_.Path()),
        runtimeDir_("XDG_RUNTIME_DIR", hostTemp_.Path()) {}

  ~RenderClientTest() override {
    EXPECT_EQ(OrphanedHostObjects(), std::vector<std::string>());
    EXPECT_EQ(Testing::ClientObjects(lastPid_), std::vector<std::string>());
  }

  ProgramRun Tool(std::vector<std::string> args, bool withOut = true) {
    args.insert(args.begin(), KUVO_RENDER_CLIENT);
    if (withOut) {
      args.insert(args.end(), {"--out", out_, "--hosts", "1"});
    }
    ProgramRun run = Testing::RunProgram(args);
    lastPid_ = run.pid;
    return run;
  }

  FixtureServer server_;
  Testing::PrivateTemp work_{"tool"};
  Testing::PrivateTemp hostTemp_{"tool"};
  std::string folder_;
  std::string out_;
  Testing::ScopedEnv tmpDir_;
  Testing::ScopedEnv runtimeDir_;
  pid_t lastPid_ = 0;
};

TEST_F(RenderClientTest, OnePageWithEveryOutputFile) {
  const ProgramRun run = Tool({server_.Url("/boxes"), "--coordinate", "--bmp", "--delay", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<QJsonObject> lines = ResultLines(out_);
  ASSERT_EQ(lines.size(), 1u);
  const QJsonObject& line = lines[0];
  EXPECT_EQ(Text(line, "kind"), "page");
  const std::set<std::string> written = [this] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }();
  EXPECT_EQ(Text(line, "url"), server_.Url("/boxes"));
  EXPECT_EQ(Text(line, "finalUrl"), server_.Url("/boxes"));
  EXPECT_TRUE(line.value("milliseconds").isDouble());
  const QJsonObject files = line.value("files").toObject();
  const QJsonObject bytes = line.value("bytes").toObject();
  for (const char* key : {"png", "document", "bmp", "regions"}) {
    SCOPED_TRACE(key);
    const std::string name = files.value(key).toString().toStdString();
    ASSERT_TRUE(written.count(name)) << QJsonDocument(line).toJson().toStdString();
    EXPECT_EQ(bytes.value(key).toDouble(), static_cast<double>(fs::file_size(out_ + "/" + name)));
  }
  const std::string regions = Testing::ReadAll(out_ + "/" + files.value("regions").toString().toStdString());
  EXPECT_NE(regions.find("[20,110,70,10]"), std::string::npos) << regions;
  EXPECT_EQ(written.size(), 5u);  // the four files and results.jsonl
  QImage png;
  ASSERT_TRUE(png.load(QString::fromStdString(out_ + "/" + files.value("png").toString().toStdString())));
  QImage bmp;
  ASSERT_TRUE(bmp.load(QString::fromStdString(out_ + "/" + files.value("bmp").toString().toStdString())));
  EXPECT_EQ(png.size(), bmp.size());
  EXPECT_EQ(png.pixelColor(60, 45), QColor(255, 0, 0));
  EXPECT_GE(png.height(), 320);
}

// The mshtml engine is found without --host, like the webkit one, and its
// blue-green-red snapshot reads back as the same picture.
TEST_F(RenderClientTest, TheMsHtmlEngineRendersWithoutNamingItsHost) {
  const ProgramRun run = Tool({"--engine", "mshtml", server_.Url("/boxes"), "--delay", "0", "--auth", "u:p"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<QJsonObject> lines = ResultLines(out_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0], "kind"), "page");
  QImage png;
  ASSERT_TRUE(png.load(QString::fromStdString(
      out_ + "/" + lines[0].value("files").toObject().value("png").toString().toStdString())));
  EXPECT_EQ(png.pixelColor(60, 45), QColor(255, 0, 0));
  EXPECT_EQ(png.pixelColor(150, 310), QColor(0, 0, 255));
  EXPECT_EQ(Testing::EntriesContaining(hostTemp_.Path(), "KuvoChromium_"), std::vector<std::string>());
}

TEST_F(RenderClientTest, ABatchGoesOnPastErrorsAndTimeOuts) {
  std::vector<std::string> args = {server_.Url("/status/404"), server_.Url("/slow?ms=8000")};
  for (int i = 0; i < 8; ++i) {
    args.push_back(server_.Url("/page?n=" + std::to_string(i)));
  }
  args.insert(args.end(), {"--jobs", "3", "--timeout", "3", "--delay", "0"});
  const ProgramRun run = Tool(args);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  std::map<std::string, int> kinds;
  for (const QJsonObject& line : ResultLines(out_)) {
    ++kinds[Text(line, "kind")];
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"page", 8}, {"error", 1}, {"timeout", 1}}));
  // Each failure says why, in its line and in one line on standard error.
  for (const QJsonObject& line : ResultLines(out_)) {
    const std::string kind = Text(line, "kind");
    const std::string error = Text(line, "error");
    if (kind == "error") {
      EXPECT_EQ(error, "HTTP status 404");
    } else if (kind == "timeout") {
      EXPECT_EQ(error, "timed out after 3 s");
    } else {
      EXPECT_TRUE(line.value("error").isNull());
    }
  }
  EXPECT_NE(run.err.find("render_client: " + server_.Url("/status/404") + ": error: HTTP status 404\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(server_.Url("/slow?ms=8000") + ": timeout: timed out after 3 s\n"), std::string::npos);
}

// Pages lost with their host are tried again on a fresh host (the bomb
// goes off the first time only); without --retry they fail and say how
// the host ended.
TEST_F(RenderClientTest, PagesLostWithTheirHostAreTriedAgain) {
  if (!Client::HostProcess::kHostsCanBeLimited) {
    GTEST_SKIP() << "the address build's hosts run without a memory limit";
  }
  for (const char* retries : {"0", "1"}) {
    SCOPED_TRACE(retries);
    const std::string bomb = server_.Url(std::string("/bomb-once?key=") + retries);
    const std::string slow = server_.Url("/slow?ms=3000");
    const ProgramRun run = Tool({"--jobs", "2", "--timeout", "60", "--delay", "0", "--host-memory", "1024",
                                 "--retry", retries, "--results", folder_ + "/lines-" + retries, bomb, slow});
    std::map<std::string, QJsonObject> lines;
    std::ifstream in(folder_ + "/lines-" + retries);
    for (std::string line; std::getline(in, line);) {
      const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
      lines[Text(json, "url")] = json;
    }
    ASSERT_EQ(lines.size(), 2u) << "one line per page, however often it was tried";
    const bool again = std::string(retries) == "1";
    EXPECT_EQ(run.exitCode, again ? 0 : 1) << run.err;
    EXPECT_EQ(run.err.find("trying again") != std::string::npos, again) << run.err;
    for (const std::string& url : {bomb, slow}) {
      EXPECT_EQ(Text(lines[url], "kind"), again ? "page" : "failed") << url;
      if (!again) {
        EXPECT_EQ(Text(lines[url], "error").rfind("host exited with ", 0), 0u) << Text(lines[url], "error");
      }
    }
  }
}

// -O puts the one image exactly where it says, in the format its name
// says; --results - sends the lines to standard output, for a pipe.
TEST_F(RenderClientTest, AnExactImageFileAndResultsOnStandardOutput) {
  const std::string shot = folder_ + "/shot.jpg";
  const ProgramRun run = Tool({"-O", shot, "--results", "-", "--delay", "0", server_.Url("/boxes")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(shot), "JPEG"));
  EXPECT_GE(image.height(), 320);
  const QJsonObject line = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
  EXPECT_EQ(Text(line, "kind"), "page") << run.out;
  EXPECT_EQ(Text(line.value("files").toObject(), "image"), shot);
  EXPECT_FALSE(fs::exists(out_ + "/results.jsonl"));
}

// Ctrl-C: the page in flight is finished, no other is started, the hosts
// stop, the run's temporary folder goes, and the exit code says why.
TEST_F(RenderClientTest, CtrlCStopsTheRunInOrder) {
  HostProcess tool(KUVO_RENDER_CLIENT, {"--out", out_, "--hosts", "1", "--jobs", "1", "--delay", "0", "-q",
                                        server_.Url("/slow?ms=2000"), server_.Url("/page?n=1"),
                                        server_.Url("/page?n=2")});
  lastPid_ = tool.Pid();
  // Until the run's temporary folder shows, it has not started its host.
  for (int i = 0; i < 100 && Testing::EntriesContaining(hostTemp_.Path(), "render_client-").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(tool.Kill(SIGINT));
  const std::optional<HostProcess::ExitStatus> end = tool.WaitForExit(30000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 130);
  const std::vector<QJsonObject> lines = ResultLines(out_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0], "url"), server_.Url("/slow?ms=2000"));
  EXPECT_EQ(Text(lines[0], "kind"), "page");
  EXPECT_EQ(Testing::EntriesContaining(hostTemp_.Path(), "render_client-"), std::vector<std::string>());
}

// Hostile pages are each answered or reported within their time-out, and
// the pages beside them are answered. A page that allocates without end
// ends its host at the memory limit: it and the page in flight beside it
// are reported failed, and a new host takes the rest.
TEST_F(RenderClientTest, HostilePagesLeaveTheOtherPagesAnswered) {
  if (!Client::HostProcess::kHostsCanBeLimited) {
    GTEST_SKIP() << "the address build's hosts run without a memory limit";
  }
  const std::vector<std::pair<std::string, std::string>> pages = {
      {server_.Url("/memory-bomb"), "failed"},
      {server_.Url("/slow?ms=20000"), "failed"},  // in flight beside the bomb
      {server_.Url("/redirect-loop"), "error"},
      {server_.Url("/huge"), "page"},  // a 50 MB body
      {server_.Url("/popups"), "page"},
      {server_.Url("/page"), "page"},
  };
  std::vector<std::string> args = {"--jobs", "2", "--timeout", "60", "--delay", "0", "--host-memory", "1024"};
  for (const auto& page : pages) {
    args.push_back(page.first);
  }
  const ProgramRun run = Tool(args);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  std::map<std::string, std::string> kinds;
  for (const QJsonObject& line : ResultLines(out_)) {
    kinds[Text(line, "url")] = Text(line, "kind");
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>(pages.begin(), pages.end())));
}

TEST_F(RenderClientTest, RequestOptionsReachTheHost) {
  const ProgramRun run = Tool({server_.Url("/post"), "--post", "a=1&b=2", "--cookie", "x=1; y=2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const ProgramRun second = Tool({server_.Url("/cookies"), "--cookie", "x=1; y=2"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const ProgramRun third = Tool({server_.Url("/identity"), "-H", "X-Kuvo-Test: one", "--header", "X-Other:two",
                                 "--user-agent", "KuvoToolAgent/3", "--auth", "u:p"});
  ASSERT_EQ(third.exitCode, 0) << third.err;
  std::string html;
  for (const auto& entry : fs::directory_iterator(out_)) {
    if (entry.path().extension() == ".html") {
      html += Testing::ReadAll(entry.path().string());
    }
  }
  EXPECT_NE(html.find("a=1&amp;b=2"), std::string::npos) << html;
  EXPECT_NE(html.find("x=1; y=2"), std::string::npos) << html;
  for (const char* sent : {"X-Kuvo-Test: one\n", "X-Other: two\n", "User-Agent: KuvoToolAgent/3\n",
                           "Authorization: Basic dTpw\n", ">KuvoToolAgent/3</pre>"}) {
    EXPECT_NE(html.find(sent), std::string::npos) << sent << " in " << html;
  }
}

// The capture flags: an element's box at scale 2, as the image file; and
// the blocking flags.
TEST_F(RenderClientTest, CaptureAndBlockingFlags) {
  const std::string shot = folder_ + "/blue.png";
  const ProgramRun run = Tool({"-O", shot, "--selector", "#blue", "--scale", "2", "--delay", "0", server_.Url("/boxes")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(shot), "PNG"));
  EXPECT_EQ(image.size(), QSize(600, 40));
  EXPECT_EQ(image.pixel(300, 20), qRgb(0, 0, 255));

  // Blocking: the script by its URL, images by type.
  const ProgramRun blocked = Tool({"--block", "*/blockable.js", "--block-types", "image", "--delay", "0",
                                   server_.Url("/blockable")});
  ASSERT_EQ(blocked.exitCode, 0) << blocked.err;
  std::string html;
  for (const auto& entry : fs::directory_iterator(out_)) {
    if (entry.path().extension() == ".html") html += Testing::ReadAll(entry.path().string());
  }
  EXPECT_NE(html.find("<p id=\"image\">no image</p><p id=\"script\">no script</p>"), std::string::npos) << html;
}

// The network flags: with --deny-private a loopback page is an error that
// says why and never arrives, while a local file (served from loopback
// itself) renders without its image from a loopback address; a name given
// to --resolve is judged by its address.
TEST_F(RenderClientTest, NetworkFlagsKeepPagesOffPrivateAddresses) {
  const std::string page = folder_ + "/page.html";
  std::ofstream(page) << "<p id=\"t\">local</p><img src=\"" << server_.Url("/counted?key=tool-image") << "\">";
  const std::string port = std::to_string(server_.Port());
  const ProgramRun run = Tool({"--deny-private", "--resolve", "public.example=127.0.0.1", "--delay", "0",
                               server_.Url("/counted?key=tool-page"), "http://public.example:" + port + "/page", page});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const std::vector<QJsonObject> lines = ResultLines(out_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Text(lines[0], "error"), "blocked by network policy");
  EXPECT_EQ(Text(lines[1], "error"), "blocked by network policy");
  EXPECT_EQ(Text(lines[2], "kind"), "page");
  // This request, made directly with curl, is the first each key has seen.
  for (const char* key : {"tool-page", "tool-image"}) {
    const ProgramRun counted = Testing::RunProgram({"/usr/bin/curl", "-s", server_.Url(std::string("/counted?key=") + key)});
    EXPECT_NE(counted.out.find("<p id=\"hits\">1</p>"), std::string::npos) << key << ": " << counted.out;
  }
  const ProgramRun bad = Tool({"--deny", "10.0.0.0/33", server_.Url("/page")});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("--deny: "), std::string::npos) << bad.err;
}

// The waits hold a page until their condition is met; one that is not met
// within the tool's time-out is a time-out that says which.
TEST_F(RenderClientTest, WaitsAndTheirTimeOut) {
  const ProgramRun met = Tool({server_.Url("/late-element"), "--wait-for-selector", "#late", "--network-idle", "200",
                               "--delay", "0"});
  ASSERT_EQ(met.exitCode, 0) << met.err;
  const ProgramRun unmet = Tool({server_.Url("/late-element"), "--wait-for", "window.never", "--timeout", "3"});
  EXPECT_EQ(unmet.exitCode, 1) << unmet.err;
  const std::vector<QJsonObject> lines = ResultLines(out_);
  ASSERT_EQ(lines.size(), 2u);  // a line of each run
  EXPECT_EQ(Text(lines[0], "kind"), "page");
  EXPECT_EQ(Text(lines[1], "kind"), "timeout");
  EXPECT_EQ(Text(lines[1], "error"), "wait_for not met within 2400 ms");
  EXPECT_NE(unmet.err.find("wait_for not met within 2400 ms"), std::string::npos) << unmet.err;
  std::string html;
  for (const auto& entry : fs::directory_iterator(out_)) {
    if (entry.path().extension() == ".html") html += Testing::ReadAll(entry.path().string());
  }
  EXPECT_NE(html.find("<p id=\"late\">late element</p>"), std::string::npos) << html;
}

// On a terminal, a failure's line clears the progress line first instead
// of running on from it.
TEST_F(RenderClientTest, MessagesDoNotRunIntoTheProgressLine) {
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(KUVO_RENDER_CLIENT, KUVO_RENDER_CLIENT, "--out", out_.c_str(), "--hosts", "1", "--jobs", "1", "--delay",
            "0", server_.Url("/page").c_str(), server_.Url("/status/404").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  lastPid_ = pid;
  std::string screen;
  char buffer[4096];
  for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) {
    screen.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::size_t message = screen.find("render_client: " + server_.Url("/status/404") + ": error");
  ASSERT_NE(message, std::string::npos) << screen;
  ASSERT_GT(message, 0u) << "the progress line comes first";
  EXPECT_TRUE(screen.compare(message - 4, 4, "\r\033[K") == 0 || screen[message - 1] == '\n')
      << "what precedes the message: " << screen.substr(0, message);
}

// -v and -vv: the hosts log into the output folder at INFO and DEBUG;
// --viewport reaches them through their configuration.
TEST_F(RenderClientTest, VerboseHostsLogIntoTheOutputFolder) {
  for (const char* flag : {"-v", "-vv"}) {
    SCOPED_TRACE(flag);
    fs::remove_all(out_);
    const ProgramRun run = Tool({flag, "--viewport", "1000x700", "--delay", "0", server_.Url("/page")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string log = Testing::ReadAll(out_ + "/hosts.log");
    EXPECT_NE(log.find(" - INFO - "), std::string::npos) << log.substr(0, 300);
    EXPECT_EQ(log.find(" - DEBUG - ") != std::string::npos, std::string(flag) == "-vv");
    const QJsonObject line = ResultLines(out_).at(0);
    QImage png;
    ASSERT_TRUE(png.load(QString::fromStdString(out_ + "/" + Text(line.value("files").toObject(), "png"))));
    EXPECT_EQ(png.size(), QSize(1000, 700));
  }
}

// The hosts' log lines go into the output folder, not onto the terminal:
// a good run prints its summary alone and keeps no log, even though each
// webkit host logs its stop as an error; a run in which a host warned
// points at the log.
TEST_F(RenderClientTest, HostsLogIntoTheOutputFolderAndTheSummaryPointsThereOnAWarning) {
  const std::string longHost = "http://" + std::string(300, 'a') + "/";
  struct Case {
    std::vector<std::string> urls;
    bool warned;
  };
  const Case cases[] = {
      {{KUVO_DEMO_DIR "/index.html", KUVO_DEMO_DIR "/article.html"}, false},
      {{longHost}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.urls.front());
    fs::remove_all(out_);
    const ProgramRun run = Tool(c.urls);
    ASSERT_EQ(run.exitCode, c.warned ? 1 : 0) << run.err;
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      if (line.rfind("render_client: " + longHost, 0) != 0) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind(std::to_string(c.urls.size()) + " pages: ", 0), 0u) << run.err;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const bool imageLine = lines[i].rfind("  " + out_ + "/", 0) == 0;
      const bool pointer = lines[i] == "host log: " + out_ + "/hosts.log" && i + 1 == lines.size();
      EXPECT_TRUE(imageLine || (c.warned && pointer)) << lines[i];
    }
    EXPECT_EQ(lines.back() == "host log: " + out_ + "/hosts.log", c.warned) << run.err;
    EXPECT_EQ(fs::exists(out_ + "/hosts.log"), c.warned) << "a log of stop lines alone is not kept";
    EXPECT_EQ(Testing::ReadAll(out_ + "/hosts.log").find(" - WARN - ") != std::string::npos, c.warned);
  }
}

TEST_F(RenderClientTest, ALocalFileIsServedFromItsFolder) {
  fs::create_directories(folder_ + "/site");
  std::ofstream(folder_ + "/site/index.html") << "<html><body><p id=\"local\">from disk</p>"
                                                 "<img src=\"pixel.bmp\"></body></html>";
  const ProgramRun run = Tool({folder_ + "/site/index.html"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<QJsonObject> lines = ResultLines(out_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0], "kind"), "page");
}

// Printed pages: in the output folder as <stem>.pdf, named as the line's
// image, or exactly the -O file; checked by qpdf and poppler.
TEST_F(RenderClientTest, PrintedPagesAsPdfFiles) {
  ProgramRun run = Tool({"--format", "pdf", "--delay", "0", server_.Url("/article")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<QJsonObject> lines = ResultLines(out_);
  ASSERT_EQ(lines.size(), 1u);
  const std::string name = Text(lines[0].value("files").toObject(), "image");
  EXPECT_EQ(name.substr(name.size() - 4), ".pdf");
  EXPECT_TRUE(lines[0].value("files").toObject().value("png").isNull());
  const Testing::PdfFile folderFile(Testing::ReadAll(out_ + "/" + name));
  EXPECT_EQ(folderFile.CheckProblems(), "");
  EXPECT_EQ(folderFile.PageTexts().size(), 3u);

  const std::string exact = folder_ + "/page.pdf";
  run = Tool({"--engine", "mshtml", "-O", exact, "--pdf-paper", "A4", "--pdf-landscape", "--delay", "0",
              server_.Url("/article")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Testing::PdfFile exactFile(Testing::ReadAll(exact));
  EXPECT_EQ(exactFile.CheckProblems(), "");
  const auto facts = exactFile.Facts();
  ASSERT_TRUE(facts);
  EXPECT_NEAR(facts->width, 841.9, 1.5);
  EXPECT_NEAR(facts->height, 595.3, 1.5);

  // What the engine cannot print is the page's error, with the reason.
  run = Tool({"--format", "pdf", "--pdf-media", "screen", "--results", "-", server_.Url("/article")});
  EXPECT_EQ(run.exitCode, 1);
  const QJsonObject refused = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
  EXPECT_EQ(Text(refused, "error"), "pdf_media: this engine lays pages out for print only") << run.out;
}

TEST_F(RenderClientTest, UsageErrorsStopBeforeAnyHost) {
  std::ofstream(folder_ + "/file") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } const cases[] = {
      {{"--frobnicate", server_.Url("/page")}, "frobnicate"},
      {{"--jobs", "many", server_.Url("/page")}, "jobs"},
      {{"ftp://127.0.0.1/x"}, "cannot render"},
      {{folder_ + "/missing.html"}, "cannot render"},
      {{"--input", folder_ + "/missing.txt"}, "input file"},
      {{"--header", "NoColon", server_.Url("/page")}, "--header 'NoColon': no ':'"},
      {{"--header", "Bad Name: 1", server_.Url("/page")}, "is not a header name"},
      {{"--header", "A: 1\nB: 2", server_.Url("/page")}, "--header 'A: 1'"},
      {{"--user-agent", "Agent\r\nX: 1", server_.Url("/page")}, "--user-agent: a CR, LF or NUL"},
      {{"--host-memory", "-1", server_.Url("/page")}, "host-memory"},
      {{"--host", folder_ + "/nohost", server_.Url("/page")}, "host program"},
      {{}, "no URL"},
      {{server_.Url("/page"), "--out", folder_ + "/file/out"}, "out"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Tool(c.args, false);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos);
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line";
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(RenderClientTest, TheReadmeShowsTheHelpText) {
  const ProgramRun run = Tool({"--help"}, false);
  ASSERT_EQ(run.exitCode, 0);
  const std::string readme = Testing::ReadAll(KUVO_README);
  EXPECT_NE(readme.find(run.out), std::string::npos) << "README.md must show render_client --help as it is";
}

TEST_F(RenderClientTest, NothingIsWrittenOutsideTheOutputFolder) {
  const ProgramRun run = Tool({server_.Url("/page?x=../../../etc/passwd"), server_.Url("/..%2f..%2fescape"),
                               server_.Url("/page/" + std::string(300, 'a'))});
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    top.insert(entry.path().filename().string());
  }
  EXPECT_EQ(top, std::set<std::string>{"out"});
  for (const auto& entry : fs::recursive_directory_iterator(out_)) {
    EXPECT_EQ(entry.path().parent_path(), fs::path(out_));
  }
  EXPECT_NE(run.exitCode, 2) << run.err;
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
