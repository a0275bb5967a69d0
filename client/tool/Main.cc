// render_client: renders pages with a render host into an output folder.
#include <cstdio>
#include <string>

#include "Batch.h"
#include "CommandLine.h"
#include "HostProcess.h"

// Parses the command line, passing in the default WebKit and MSHTML host programs. A usage error
// is printed to stderr and exits with 2. Help or version text goes to stdout and exits with 0.
// Otherwise a Batch runs and its result becomes the exit code. Any std::exception it throws is
// reported on stderr and exits with 2.
int main(int argc, char** argv) {
  using Kuvo::Client::CommandLine;
  Kuvo::Client::ToolOptions options;
  try {
    using Kuvo::Client::HostProcess;
    options = CommandLine::Parse(argc, argv, HostProcess::DefaultProgram("render_host_webkit", KUVO_DEFAULT_WEBKIT_HOST),
                                 HostProcess::DefaultProgram("render_host_mshtml", KUVO_DEFAULT_MSHTML_HOST));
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
