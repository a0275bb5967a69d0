// Kuvo::Platform::ChromiumLaunch: what a ChromiumProcess runs, decided
// before it forks: the private profile folder, the program, its arguments,
// its environment and where its output goes.
//
// The profile folder is "KuvoChromium_<pid>_XXXXXX", made by mkdtemp under
// $TMPDIR (when that is an absolute, writable folder, else /tmp); the
// folders of hosts that no longer run are swept from there first, since a
// host killed outright cannot remove its own. The program is $KUVO_CHROMIUM
// (default kDefaultProgram), run headless at about:blank on the DevTools
// pipe with a fixed set of flags, the profile, --no-sandbox as root, and
// the caller's extra arguments before the start URL. Its environment is the
// host's with TMPDIR the profile folder (when its path is short enough for
// Chromium's singleton socket, else /tmp) and XDG_CONFIG_HOME and XDG_CACHE_HOME the profile,
// so that nothing it writes outlives the profile.
//
// Not thread-safe; Argv and Envp stay valid while the object lives.
#ifndef KUVO_PLATFORM_CHROMIUMLAUNCH_H
#define KUVO_PLATFORM_CHROMIUMLAUNCH_H

#include <string>
#include <vector>

namespace Kuvo {
namespace Platform {

class ChromiumLaunch {
 public:
  static constexpr const char* kDefaultProgram = "/usr/bin/chromium";

  // Makes a fresh profile folder and answers its path. Throws
  // std::runtime_error when mkdtemp fails.
  static std::string MakeProfileFolder();
  // Opens what becomes Chromium's standard output and error:
  // $KUVO_CHROMIUM_LOG (appended, made 0600 when missing) when set, else
  // /dev/null; close-on-exec. Throws std::runtime_error when it cannot.
  static int OpenOutput();

  ChromiumLaunch(const std::string& profile, const std::vector<std::string>& extraArguments);

  ChromiumLaunch(const ChromiumLaunch&) = delete;
  ChromiumLaunch& operator=(const ChromiumLaunch&) = delete;

  const std::string& Program() const { return program_; }
  // Null-terminated, for execve.
  char* const* Argv() { return argv_.data(); }
  char* const* Envp() { return envp_.data(); }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
