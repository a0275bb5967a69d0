// ChromiumLaunch: the profile folder, the command line and the environment
// of the Chromium a host starts.
#include "ChromiumLaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace Kuvo {
namespace Platform {

namespace {

// The flags every instance runs with; the profile folder, --no-sandbox and
// --no-startup-window are added around them.
const char* const kFixedFlags[] = {
    "--headless",
    "--remote-debugging-pipe",
    "--no-first-run",
    "--disable-extensions",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-gpu",
    "--mute-audio",
    "--hide-scrollbars",
    "--disable-quic",
    "--no-default-browser-check",
    "--password-store=basic",
    "--use-mock-keychain",
    // A page a control has left is never shown again: kept in the
    // back-forward cache it would hold its renderer, one per page served.
    // The others are the browser's own traffic, none of it for a page:
    // optimisation hints and translation fetched from the vendor, media
    // devices looked for on the local network.
    "--disable-features=BackForwardCache,OptimizationHints,Translate,MediaRouter",
};

constexpr char kProfilePrefix[] = "KuvoChromium_";

std::runtime_error SystemError(const std::string& what, int error) {
  return std::runtime_error("ChromiumProcess: " + what + ": " + std::strerror(error));
}

bool UsableFolder(const char* path) {
  struct stat info;
  return path != nullptr && path[0] == '/' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path, W_OK | X_OK) == 0;
}

std::string TempRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string root = UsableFolder(tmpdir) ? tmpdir : "/tmp";
  while (root.size() > 1 && root.back() == '/') {
    root.pop_back();
  }
  return root;
}

// Removes the profile folders "KuvoChromium_<pid>_XXXXXX" in `root` whose
// host process no longer runs: a host killed with SIGKILL cannot remove its
// own. Errors are ignored; a folder of a live process is never touched.
void RemoveStaleProfiles(const std::string& root) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kProfilePrefix, 0) != 0) {
      continue;
    }
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + sizeof(kProfilePrefix) - 1, &end, 10);
    if (pid <= 0 || end == nullptr || *end != '_') {
      continue;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

std::string ProgramPath() {
  const char* program = std::getenv("KUVO_CHROMIUM");
  return program != nullptr && program[0] != '\0' ? program : ChromiumLaunch::kDefaultProgram;
}

std::vector<std::string> Arguments(const std::string& program, const std::string& profile,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> args{program};
  args.insert(args.end(), std::begin(kFixedFlags), std::end(kFixedFlags));
  args.push_back("--user-data-dir=" + profile);
  // Chromium refuses to run its sandbox as root.
  if (::geteuid() == 0) {
    args.push_back("--no-sandbox");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // No first page: every page is a control's, made through the pipe; an
  // unused one would hold a renderer process for nothing.
  args.push_back("--no-startup-window");
  return args;
}

// Chromium's $TMPDIR. It puts its singleton socket in a folder there and
// leaves that folder behind when it is killed, even on SIGTERM, so it gets
// its own profile folder, which goes with everything in it. The socket path,
// "<tmp>/org.chromium.Chromium.XXXXXX/SingletonSocket", must fit a Unix
// socket address or Chromium aborts; a profile path too long for that falls
// back to /tmp.
std::string ChildTempFolder(const std::string& profile) {
  constexpr std::size_t kSocketSuffix = sizeof("/org.chromium.Chromium.XXXXXX/SingletonSocket") - 1;
  return profile.size() + kSocketSuffix < sizeof(sockaddr_un().sun_path) ? profile : "/tmp";
}

// The host's environment with TMPDIR replaced, and XDG_CONFIG_HOME and
// XDG_CACHE_HOME set to the profile: the crash handler keeps its database
// under the former whatever the flags say, and the disk cache goes under
// the latter; otherwise both would be in the user's home, shared by every
// host at once and left behind.
std::vector<std::string> ChildEnvironment(const std::string& tempFolder, const std::string& profile) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TMPDIR=", 7) != 0 && std::strncmp(*entry, "XDG_CONFIG_HOME=", 16) != 0 &&
        std::strncmp(*entry, "XDG_CACHE_HOME=", 15) != 0) {
      environment.push_back(*entry);
    }
  }
  environment.push_back("TMPDIR=" + tempFolder);
  environment.push_back("XDG_CONFIG_HOME=" + profile);
  environment.push_back("XDG_CACHE_HOME=" + profile);
  return environment;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(&text[0]);
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string ChromiumLaunch::MakeProfileFolder() {
  const std::string root = TempRoot();
  RemoveStaleProfiles(root);
  std::string pattern = root + "/" + kProfilePrefix + std::to_string(::getpid()) + "_XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    throw SystemError("mkdtemp " + pattern, errno);
  }
  return pattern;
}

int ChromiumLaunch::OpenOutput() {
  const char* log = std::getenv("KUVO_CHROMIUM_LOG");
  const bool toLog = log != nullptr && log[0] != '\0';
  const char* path = toLog ? log : "/dev/null";
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC | (toLog ? O_CREAT | O_APPEND : 0), 0600);
  if (fd < 0) {
    throw SystemError(std::string("open ") + path, errno);
  }
  return fd;
}

ChromiumLaunch::ChromiumLaunch(const std::string& profile, const std::vector<std::string>& extraArguments)
    : program_(ProgramPath()),
      args_(Arguments(program_, profile, extraArguments)),
      environment_(ChildEnvironment(ChildTempFolder(profile), profile)),
      argv_(Pointers(args_)),
      envp_(Pointers(environment_)) {}

}  // namespace Platform
}  // namespace Kuvo
