// render_server against real webkit hosts and the fixture site, with curl
// as the HTTP client.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "RunProgram.h"

extern char** environ;

namespace Kuvo {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One render_server process on a free loopback port, its standard output
// and error in files.
class ServerProcess {
 public:
  static constexpr int kStartTimeoutMs = 60000;

  explicit ServerProcess(const std::vector<std::string>& extra = {}) {
    char folder[] = "/tmp/render_server_test-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = folder;
    const std::string out = folder_ + "/out", err = folder_ + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {KUVO_RENDER_SERVER, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start render_server");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    const std::string marker = "listening on 127.0.0.1:";
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = Err();
      const std::size_t at = text.find(marker);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + marker.size()));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (port_ == 0) throw std::runtime_error("render_server did not start: " + Err());
  }

  // Stopped as an operator would (SIGTERM), so that it stops its hosts;
  // killed when it does not end in time (longer than its own 30 s wait for
  // each host).
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int waited = 0; waited < 60000 && ::waitpid(pid_, &status, WNOHANG) == 0; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Out() const { return ReadFile(folder_ + "/out"); }
  std::string Err() const { return ReadFile(folder_ + "/err"); }

  // SIGTERM, then the exit code (-1: did not exit normally).
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Answer {
  int status = 0;
  std::string headers;  // lower case
  std::string body;
  std::string Header(const std::string& name) const {
    const std::size_t at = headers.find("\n" + name + ":");
    if (at == std::string::npos) return std::string();
    std::size_t start = at + name.size() + 2;
    while (start < headers.size() && headers[start] == ' ') ++start;
    return headers.substr(start, headers.find('\r', start) - start);
  }
  QJsonObject Json() const {
    return QJsonDocument::fromJson(QByteArray(body.data(), static_cast<int>(body.size()))).object();
  }
};

// One request with curl; `extra` are further curl arguments.
Answer Fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {KUVO_CURL, "-s", "-i", "--max-time", "60"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const Testing::ProgramRun run = Testing::RunProgram(args);
  Answer answer;
  const std::size_t split = run.out.find("\r\n\r\n");
  if (run.exitCode != 0 || split == std::string::npos) return answer;
  answer.headers = "\n" + run.out.substr(0, split + 2);
  for (char& c : answer.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.body = run.out.substr(split + 4);
  answer.status = std::stoi(answer.headers.substr(answer.headers.find(' ') + 1, 3));
  return answer;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  return out;
}

class RenderServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Testing::FixtureServer();
    server_ = new ServerProcess();
  }
  // The site first: a page that never loads (the time-out case) holds its
  // host, and with it the server's stop, until the site goes.
  static void TearDownTestSuite() {
    delete site_;
    delete server_;
  }
  static Testing::FixtureServer* site_;
  static ServerProcess* server_;
};

Testing::FixtureServer* RenderServerTest::site_ = nullptr;
ServerProcess* RenderServerTest::server_ = nullptr;

QImage Decode(const Answer& answer) {
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(answer.body.data()), static_cast<int>(answer.body.size()));
  return image;
}

TEST_F(RenderServerTest, EndpointsAnswerAsDocumented) {
  const std::string page = site_->Url("/page");
  const std::string longPage = site_->Url("/long?h=1500");
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> curl;
    int status;
    std::string type;
    std::function<void(const Answer&)> check;
  };
  const std::vector<Case> cases = {
      {"png has the page's size", "/render.png?url=" + Escape(longPage), {}, 200, "image/png",
       [&](const Answer& a) {
         const QImage image = Decode(a);
         EXPECT_EQ(image.width(), 1024);
         EXPECT_EQ(image.height(), 1500);
         EXPECT_EQ(a.Header("x-final-url"), longPage);
         EXPECT_EQ(a.Header("x-kind"), "page");
       }},
      {"jpeg decodes", "/render.jpeg?url=" + Escape(page), {}, 200, "image/jpeg",
       [](const Answer& a) { EXPECT_EQ(Decode(a).size(), QSize(800, 600)); }},
      {"html is the document", "/render.html?url=" + Escape(page), {}, 200, "text/html",
       [&](const Answer& a) {
         EXPECT_NE(a.body.find("<p id=\"text\">Hello from the fixture page.</p>"), std::string::npos) << a.body;
         EXPECT_EQ(a.Header("x-final-url"), page);
         EXPECT_FALSE(a.Header("x-last-modified").empty());
       }},
      {"json fields with html and png", "/render.json?html=1&png=true&url=" + Escape(page), {}, 200,
       "application/json",
       [&](const Answer& a) {
         const QJsonObject json = a.Json();
         EXPECT_EQ(json["url"].toString().toStdString(), page);
         EXPECT_EQ(json["finalUrl"].toString().toStdString(), page);
         EXPECT_EQ(json["kind"].toString(), "page");
         EXPECT_FALSE(json["lastModified"].toString().isEmpty());
         EXPECT_TRUE(json["html"].toString().contains("Hello from the fixture page."));
         QImage image;
         image.loadFromData(QByteArray::fromBase64(json["png"].toString().toLatin1()), "PNG");
         EXPECT_EQ(image.size(), QSize(800, 600));
         EXPECT_FALSE(json.contains("regions"));
       }},
      {"json by POST with regions", "/render.json",
       {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"url\":\"" + page + "\",\"regions\":true}"},
       200, "application/json",
       [](const Answer& a) {
         const QJsonObject json = a.Json();
         EXPECT_FALSE(json.contains("png"));
         EXPECT_FALSE(json.contains("html"));
         EXPECT_GE(json["regions"].toArray().size(), 2) << a.body;
       }},
      {"site 404 is 502 with its status", "/render.json?url=" + Escape(site_->Url("/status/404")), {}, 502,
       "application/json",
       [](const Answer& a) {
         EXPECT_EQ(a.Json()["status"].toInt(), 404) << a.body;
         EXPECT_EQ(a.Json()["kind"].toString(), "error");
       }},
      {"site 404 as png is 502", "/render.png?url=" + Escape(site_->Url("/status/404")), {}, 502,
       "application/json", [](const Answer& a) { EXPECT_EQ(a.Header("x-status"), "404"); }},
      {"unknown path", "/render.gif?url=" + Escape(page), {}, 404, "application/json", nullptr},
      {"missing url", "/render.png", {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "url"); }},
      {"file url refused", "/render.html?url=file%3A%2F%2F%2Fetc%2Fpasswd", {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "url"); }},
      {"bad delay", "/render.html?delay=soon&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "delay"); }},
      {"unknown parameter", "/render.html?colour=red&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "colour"); }},
      {"POST body not JSON", "/render.png", {"-X", "POST", "--data", "url=x"}, 400, "application/json", nullptr},
      {"health", "/health", {}, 200, "application/json",
       [](const Answer& a) { EXPECT_TRUE(a.Json()["ready"].toBool()); }},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Fetch(server_->Url(c.path), c.curl);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.Header("content-type").rfind(c.type, 0), 0u) << answer.Header("content-type");
    if (c.check) c.check(answer);
  }
  // One access-log line per answer, in common log format.
  const std::string log = server_->Out();
  EXPECT_NE(log.find("127.0.0.1 - - ["), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /render.png HTTP/1.1\" 400 "), std::string::npos) << log;
}

// Two requests through one curl run share one connection.
TEST_F(RenderServerTest, KeepAliveServesRequestsOnOneConnection) {
  const Testing::ProgramRun run = Testing::RunProgram(
      {KUVO_CURL, "-s", "--max-time", "60", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
       server_->Url("/render.html?url=" + Escape(site_->Url("/page"))), server_->Url("/health")});
  EXPECT_EQ(run.out, "200 1\n200 0\n") << run.err;
  // A HEAD answer carries no body, or the next answer on the connection
  // would start with it: everything the server sends is read.
  const std::string script =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=1)\n"
      "s.sendall(b'HEAD /health HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "data = b''\n"
      "try:\n"
      "    while True:\n"
      "        part = s.recv(65536)\n"
      "        if not part: break\n"
      "        data += part\n"
      "except socket.timeout:\n"
      "    pass\n"
      "head, _, rest = data.partition(b'\\r\\n\\r\\n')\n"
      "print(head.split(b' ')[1].decode(), b'content-length: 41' in head.lower(), len(rest))\n";
  const std::string port = server_->Url("").substr(server_->Url("").rfind(':') + 1);
  const Testing::ProgramRun heads = Testing::RunProgram({KUVO_PYTHON3, "-c", script, port});
  EXPECT_EQ(heads.out, "200 True 0\n") << heads.err;
}

TEST_F(RenderServerTest, TimeOutIs504) {
  const Answer answer = Fetch(server_->Url("/render.json?timeout=2&url=" + Escape(site_->Url("/never"))));
  EXPECT_EQ(answer.status, 504) << answer.body;
}

TEST_F(RenderServerTest, OversizedHeaderAndBodyAreRefused) {
  EXPECT_EQ(Fetch(server_->Url("/health"), {"-H", "X-Big: " + std::string(32 * 1024, 'a')}).status, 431);
  // Too big for one command-line argument: from a file.
  const std::string bodyFile = ::testing::TempDir() + "render_server_big_body";
  std::ofstream(bodyFile) << std::string(2 * 1024 * 1024, 'a');
  EXPECT_EQ(Fetch(server_->Url("/render.json"), {"-X", "POST", "--data-binary", "@" + bodyFile}).status, 413);
  std::remove(bodyFile.c_str());
  EXPECT_EQ(Fetch(server_->Url("/health")).status, 200);  // still serving
}

// SIGTERM while a page is rendering: the page is answered, then the server
// stops its hosts and exits 0.
TEST(RenderServerStopTest, SigtermAnswersTheRequestInFlight) {
  Testing::FixtureServer site;
  ServerProcess server;
  Answer answer;
  std::thread client([&] { answer = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/slow?ms=3000")))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int code = server.Terminate();
  client.join();
  EXPECT_EQ(code, 0) << server.Err();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("slow page after 3000 ms"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.Header("connection"), "close");
}

// Over --max-renders a request is turned away at once; the one in flight
// is answered.
TEST(RenderServerBusyTest, RendersOverTheBoundAre503) {
  Testing::FixtureServer site;
  ServerProcess server({"--max-renders", "1", "-q"});
  Answer slow;
  std::thread client([&] { slow = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/slow?ms=2000")))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const Answer busy = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/page"))));
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.Header("retry-after"), "1");
  EXPECT_EQ(Fetch(server.Url("/health")).status, 200);  // not a render
  client.join();
  EXPECT_EQ(slow.status, 200) << slow.body;
  EXPECT_EQ(Fetch(server.Url("/render.html?url=" + Escape(site.Url("/page")))).status, 200);
}

// A page that ends its host at the memory limit is answered 502, and the
// host is replaced for the next request.
TEST(RenderServerHostTest, HostThatDiesIs502AndReplaced) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address build's hosts run without a memory limit";
#endif
  Testing::FixtureServer site;
  ServerProcess server({"--host-memory", "1024", "-q"});
  const Answer died = Fetch(server.Url("/render.json?url=" + Escape(site.Url("/memory-bomb"))));
  EXPECT_EQ(died.status, 502) << died.body;
  EXPECT_NE(died.Json()["error"].toString().indexOf("died"), -1) << died.body;
  const Answer next = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/page"))));
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(server.Terminate(), 0) << server.Err();
}

}  // namespace
}  // namespace Kuvo
