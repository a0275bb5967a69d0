// Test support for render_server's end-to-end tests: one render_server
// process on a free loopback port with its output in files (ServerProcess),
// and requests to it through curl (Fetch), whose answers keep the status,
// the headers in lower case and the body.
//
// ServerProcess starts the program in its constructor and returns once the
// server has said which port it listens on; its destructor stops it as an
// operator would (SIGTERM, SIGKILL only when it does not end in time) and
// removes its folder. One object per test thread.
#ifndef KUVO_TESTS_SERVER_RENDERSERVERFIXTURE_H
#define KUVO_TESTS_SERVER_RENDERSERVERFIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include "RunProgram.h"

extern char** environ;

namespace Kuvo {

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
  std::string Out() const { return Testing::ReadAll(folder_ + "/out"); }
  std::string Err() const { return Testing::ReadAll(folder_ + "/err"); }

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
inline Answer Fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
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

inline std::string Escape(const std::string& text) {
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

inline QImage Decode(const Answer& answer) {
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(answer.body.data()), static_cast<int>(answer.body.size()));
  return image;
}

}  // namespace Kuvo

#endif
