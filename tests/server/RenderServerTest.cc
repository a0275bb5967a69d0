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
#include <map>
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
#include "PrivateTemp.h"
#include "RunProgram.h"
#include "ScopedEnv.h"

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
  std::string Port() const { return std::to_string(port_); }
  pid_t Pid() const { return pid_; }
  std::string Out() const { return ReadFile(folder_ + "/out"); }
  std::string Err() const { return ReadFile(folder_ + "/err"); }

  // SIGTERM, then the exit code (-1: did not exit normally).
  // Killed after 90 s, so that a server that hangs fails the test rather
  // than holding it.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < 90000 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0; waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status = -1;
    }
    pid_ = -1;
    return ended != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
      {"POST body not an object", "/render.png", {"-X", "POST", "--data", "[\"" + page + "\"]"}, 400,
       "application/json", [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "body"); }},
      {"unknown engine", "/render.html?engine=gecko&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "engine"); }},
      {"engine not run here", "/render.html?engine=mshtml&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "engine"); }},
      {"viewport not served", "/render.png?viewport=1024x768&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_NE(a.body.find("800x600"), std::string::npos) << a.body; }},
      {"timeout not a number", "/render.html?timeout=1e3&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "timeout"); }},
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
      "length = [l for l in head.lower().split(b'\\r\\n') if l.startswith(b'content-length: ')]\n"
      "print(head.split(b' ')[1].decode(), length != [] and length != [b'content-length: 0'], len(rest))\n";
  const Testing::ProgramRun heads = Testing::RunProgram({KUVO_PYTHON3, "-c", script, server_->Port()});
  EXPECT_EQ(heads.out, "200 True 0\n") << heads.err;
}

TEST_F(RenderServerTest, TimeOutIs504) {
  const Answer answer = Fetch(server_->Url("/render.json?timeout=2&url=" + Escape(site_->Url("/never"))));
  EXPECT_EQ(answer.status, 504) << answer.body;
}

// What a careless or hostile client sends, each on a connection of its
// own: each gets its 4xx and the server goes on serving.
TEST_F(RenderServerTest, MalformedRequestsAre4xx) {
  EXPECT_EQ(Fetch(server_->Url("/health"), {"-H", "X-Big: " + std::string(32 * 1024, 'a')}).status, 431);
  // Too big for one command-line argument: from a file.
  const std::string bodyFile = ::testing::TempDir() + "render_server_big_body";
  std::ofstream(bodyFile) << std::string(2 * 1024 * 1024, 'a');
  EXPECT_EQ(Fetch(server_->Url("/render.json"), {"-X", "POST", "--data-binary", "@" + bodyFile}).status, 413);
  std::remove(bodyFile.c_str());
  // Raw bytes: the status of each answer, or "none".
  const std::string script =
      "import socket, sys\n"
      "cases = [b'\\x16\\x03\\x01\\x02\\x00 garbage\\r\\n\\r\\n',\n"
      "         b'GET /health HTTP/1.1\\r\\n' + b'X-A: b\\r\\n' * 10000 + b'\\r\\n',\n"
      "         b'GET /health HTTP/1.1\\r\\nX-A: ' + b'a' * 40000]\n"
      "for case in cases:\n"
      "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
      "    try:\n"
      "        s.sendall(case)\n"
      "    except OSError:\n"
      "        pass\n"
      "    try:\n"
      "        answer = s.recv(65536)\n"
      "    except OSError:\n"
      "        answer = b''\n"
      "    print(answer.split(b' ')[1].decode() if answer.startswith(b'HTTP/1.1 ') else 'none')\n";
  const Testing::ProgramRun raw = Testing::RunProgram({KUVO_PYTHON3, "-c", script, server_->Port()});
  EXPECT_EQ(raw.out, "400\n431\n431\n") << raw.err;
  EXPECT_EQ(Fetch(server_->Url("/health")).status, 200);  // still serving
}

// The samples at /metrics, read with the Prometheus project's own parser:
// "type name labels" to value.
std::map<std::string, long> Metrics(const ServerProcess& server) {
  const Answer metrics = Fetch(server.Url("/metrics"));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("content-type").rfind("text/plain; version=0.0.4", 0), 0u);
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(sys.stdin.read()):\n"
      "    for s in family.samples:\n"
      "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
      "        print(family.type, s.name, labels, '=', int(s.value))\n";
  const std::string file = ::testing::TempDir() + "render_server_metrics";
  std::ofstream(file) << metrics.body;
  const Testing::ProgramRun parsed = Testing::RunProgram(
      {"/bin/sh", "-c", std::string(KUVO_SYSTEM_PYTHON3) + " -c \"$0\" < \"$1\"", script, file});
  std::remove(file.c_str());
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err << metrics.body;
  std::map<std::string, long> samples;
  std::istringstream lines(parsed.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.rfind(" = ");
    if (equals != std::string::npos) samples[line.substr(0, equals)] = std::stol(line.substr(equals + 3));
  }
  return samples;
}

TEST_F(RenderServerTest, MetricsCountOutcomesInPrometheusText) {
  const std::map<std::string, long> before = Metrics(*server_);
  const std::string page = Escape(site_->Url("/page"));
  EXPECT_EQ(Fetch(server_->Url("/render.html?url=" + page)).status, 200);
  EXPECT_EQ(Fetch(server_->Url("/render.png?url=" + page)).status, 200);
  EXPECT_EQ(Fetch(server_->Url("/render.html?url=" + Escape(site_->Url("/status/404")))).status, 502);
  EXPECT_EQ(Fetch(server_->Url("/render.html")).status, 400);
  EXPECT_EQ(Fetch(server_->Url("/nothing")).status, 404);
  std::map<std::string, long> after = Metrics(*server_);
  const std::map<std::string, long> grown = {
      {"counter render_server_requests_total outcome=page", 2},
      {"counter render_server_requests_total outcome=site_error", 1},
      {"counter render_server_requests_total outcome=bad_request", 1},
      {"counter render_server_requests_total outcome=not_found", 1},
      {"counter render_server_requests_total outcome=metrics", 1},  // the first read
      {"histogram render_server_render_duration_seconds_count ", 3},  // renders taken in
      {"histogram render_server_render_duration_seconds_bucket le=+Inf", 3},
  };
  for (const auto& sample : grown) {
    const auto was = before.find(sample.first);
    EXPECT_EQ(after[sample.first] - (was == before.end() ? 0 : was->second), sample.second) << sample.first;
  }
  const std::map<std::string, long> now = {
      {"gauge render_server_queue_depth engine=webkit,viewport=800x600", 0},
      {"gauge render_server_renders_in_flight engine=webkit,viewport=800x600", 0},
      {"gauge render_server_hosts_alive engine=webkit,viewport=800x600", 1},
      {"counter render_server_host_restarts_total engine=webkit,viewport=800x600", 0},
  };
  for (const auto& sample : now) {
    ASSERT_EQ(after.count(sample.first), 1u) << sample.first;
    EXPECT_EQ(after[sample.first], sample.second) << sample.first;
  }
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

// A server that was killed leaves its temporary folder; the next server
// on the machine removes it (and keeps the folders of live servers).
TEST(RenderServerStopTest, TheFolderOfAKilledServerIsRemovedByTheNext) {
  Testing::PrivateTemp temp("server");
  Testing::ScopedEnv tmpDir("TMPDIR", temp.Path());
  std::unique_ptr<ServerProcess> killed(new ServerProcess({"-q"}));
  const pid_t pid = killed->Pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);  // its host ends by itself, its parent gone
  ::waitpid(pid, nullptr, 0);
  const auto folders = [&temp] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp.Path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0].rfind("render_server-" + std::to_string(pid) + "-", 0), 0u) << folders()[0];
  killed.reset();
  ServerProcess next({"-q"});
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0].rfind("render_server-" + std::to_string(next.Pid()) + "-", 0), 0u) << folders()[0];
}

// A page that would outlast --grace is cut: its host is killed, the page
// answered 502, and the server still exits 0.
TEST(RenderServerStopTest, WhatOutlastsTheGraceIs502) {
  Testing::FixtureServer site;
  ServerProcess server({"--grace", "1", "-q"});
  Answer answer;
  std::thread client([&] { answer = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/never")))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto start = std::chrono::steady_clock::now();
  const int code = server.Terminate();
  client.join();
  EXPECT_EQ(code, 0) << server.Err();
  EXPECT_EQ(answer.status, 502) << answer.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// One render at a time, one waiting: the waiter is served after the
// render in flight, a request beyond the line is turned away at once, and
// one whose time runs out in line is 504.
TEST(RenderServerBusyTest, OneSlotAndALineOfOne) {
  Testing::FixtureServer site;
  ServerProcess server({"--per-host", "1", "--max-queue", "1", "-q"});
  const auto slowPage = [&](int ms) { return server.Url("/render.html?url=" + Escape(site.Url("/slow?ms=" + std::to_string(ms)))); };
  Answer first, waiter;
  std::thread firstClient([&] { first = Fetch(slowPage(2500)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::thread waitingClient([&] { waiter = Fetch(slowPage(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Answer busy = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/page"))));
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.Header("retry-after"), "1");
  EXPECT_EQ(Fetch(server.Url("/health")).status, 200);  // not a render
  waitingClient.join();
  firstClient.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(waiter.status, 200) << waiter.body;

  std::thread again([&] { first = Fetch(slowPage(3000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Answer late = Fetch(server.Url("/render.html?timeout=1&url=" + Escape(site.Url("/page"))));
  EXPECT_EQ(late.status, 504) << late.body;
  again.join();
  EXPECT_EQ(first.status, 200) << first.body;
}

// Connections over --max-connections get one 503 and are closed; a place
// that frees up is taken again.
TEST(RenderServerBusyTest, ConnectionsOverTheLimitAre503) {
  ServerProcess server({"--max-connections", "2", "-q"});
  const std::string script =
      "import socket, sys\n"
      "def connect():\n"
      "    return socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
      "def health(s):\n"
      "    s.sendall(b'GET /health HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "    answer = s.recv(65536)\n"
      "    return answer.split(b' ')[1].decode() if answer else 'none'\n"
      "held = [connect(), connect()]\n"
      "print(health(held[0]), health(held[1]), health(connect()))\n"
      "held.pop().close()\n"
      "import time; time.sleep(0.3)\n"
      "print(health(connect()))\n";
  const Testing::ProgramRun run = Testing::RunProgram({KUVO_PYTHON3, "-c", script, server.Port()});
  EXPECT_EQ(run.out, "200 200 503\n200\n") << run.err;
}

// With a token, every path but /health wants it.
TEST(RenderServerTokenTest, EveryPathButHealthNeedsTheToken) {
  Testing::FixtureServer site;
  const std::string tokenFile = ::testing::TempDir() + "render_server_token";
  std::ofstream(tokenFile) << "  s3cret-Token_1 \n";
  ServerProcess server({"--token", tokenFile, "-q"});
  std::remove(tokenFile.c_str());
  const std::string page = server.Url("/render.html?url=" + Escape(site.Url("/page")));
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> curl;
    int status;
  };
  const Case cases[] = {
      {"health without", server.Url("/health"), {}, 200},
      {"render without", page, {}, 401},
      {"render with another token", page, {"-H", "Authorization: Bearer s3cret-Token_2"}, 401},
      {"render with a longer token", page, {"-H", "Authorization: Bearer s3cret-Token_12"}, 401},
      {"render with basic", page, {"-H", "Authorization: Basic czNjcmV0LVRva2VuXzE="}, 401},
      {"render with the token", page, {"-H", "Authorization: Bearer s3cret-Token_1"}, 200},
      {"scheme in any case", page, {"-H", "Authorization: bearer s3cret-Token_1"}, 200},
      {"metrics without", server.Url("/metrics"), {}, 401},
      {"unknown path without", server.Url("/secret"), {}, 401},
      {"metrics with", server.Url("/metrics"), {"-H", "Authorization: Bearer s3cret-Token_1"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Fetch(c.url, c.curl);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 401) EXPECT_EQ(answer.Header("www-authenticate"), "bearer");  // headers are lower-cased here
  }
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

// Each viewport served has hosts of its own; a request picks one.
TEST(RenderServerViewportTest, RequestsPickAServedViewport) {
  Testing::FixtureServer site;
  ServerProcess server({"--viewport", "800x600,400x300", "-q"});
  const std::string page = Escape(site.Url("/page"));
  EXPECT_EQ(Decode(Fetch(server.Url("/render.png?url=" + page))).size(), QSize(800, 600));
  EXPECT_EQ(Decode(Fetch(server.Url("/render.png?viewport=400X300&url=" + page))).size(), QSize(400, 300));
  EXPECT_EQ(Fetch(server.Url("/render.png?viewport=640x480&url=" + page)).status, 400);
}

// The mshtml engine through the server, beside webkit.
TEST(RenderServerEngineTest, BothEnginesServeFromOneServer) {
  Testing::FixtureServer site;
  ServerProcess server({"--engine", "webkit,mshtml", "-q"});
  for (const char* engine : {"mshtml", "webkit"}) {
    SCOPED_TRACE(engine);
    const std::string query = std::string("engine=") + engine + "&url=" + Escape(site.Url("/page"));
    const Answer png = Fetch(server.Url("/render.png?" + query));
    ASSERT_EQ(png.status, 200) << png.body;
    EXPECT_EQ(Decode(png).size(), QSize(800, 600));
    const Answer html = Fetch(server.Url("/render.html?" + query));
    EXPECT_NE(html.body.find("Hello from the fixture page."), std::string::npos) << html.body;
    const Answer error = Fetch(server.Url("/render.json?" + std::string("engine=") + engine + "&url=" +
                                          Escape(site.Url("/status/404"))));
    EXPECT_EQ(error.status, 502);
    EXPECT_EQ(error.Json()["status"].toInt(), 404) << error.body;
  }
  EXPECT_EQ(server.Terminate(), 0) << server.Err();
}

}  // namespace
}  // namespace Kuvo
