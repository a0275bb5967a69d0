// render_client: renders pages with a render host into an output folder.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Batch.h"
#include "CommandLine.h"

namespace {

// A host program: beside this program when installed together, else the
// one of this build.
std::string DefaultHost(const char* name, const char* built) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length > 0) {
    self[length] = '\0';
    const std::filesystem::path sibling = std::filesystem::path(self).parent_path() / name;
    if (::access(sibling.c_str(), X_OK) == 0) {
      return sibling.string();
    }
  }
  return built;
}

}  // namespace

int main(int argc, char** argv) {
  using Kuvo::Client::CommandLine;
  Kuvo::Client::ToolOptions options;
  try {
    options = CommandLine::Parse(argc, argv, DefaultHost("render_host_webkit", KUVO_DEFAULT_WEBKIT_HOST),
                                 DefaultHost("render_host_mshtml", KUVO_DEFAULT_MSHTML_HOST));
  } catch (const CommandLine::UsageError& error) {
    std::fprintf(stderr, "render_client: %s\n", error.what());
    return 2;
  }
  if (options.help || options.version) {
    std::fputs((options.help ? CommandLine::Help() : CommandLine::Version()).c_str(), stdout);
    return 0;
  }
  try {
    Kuvo::Client::Batch batch(options);
    return batch.Run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "render_client: %s\n", error.what());
    return 2;
  }
}
