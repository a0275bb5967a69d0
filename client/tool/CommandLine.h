// Parsing and checking of render_client's command line. Everything a user
// can get wrong is found here, before any host starts: unknown flags,
// malformed numbers, URLs that are not http(s), about:, file:// or an
// existing path, a missing input file, a missing host program, options the
// chosen engine does not take.
#ifndef KUVO_CLIENT_TOOL_COMMANDLINE_H
#define KUVO_CLIENT_TOOL_COMMANDLINE_H

#include <stdexcept>
#include <string>

#include "ToolOptions.h"

namespace Kuvo {
namespace Client {

class CommandLine {
 public:
  // A usage error; its text says what is wrong and what to do.
  class UsageError : public std::runtime_error {
   public:
    explicit UsageError(const std::string& what) : std::runtime_error(what) {}
  };

  // Throws UsageError. Without --host the engine's default host program is
  // used: `defaultWebKitHost` or `defaultMsHtmlHost`.
  static ToolOptions Parse(int argc, char** argv, const std::string& defaultWebKitHost,
                           const std::string& defaultMsHtmlHost);

  // The text of --help.
  static std::string Help();

  // Whether `url` is something the tool can render: http(s), about:,
  // file://, or an existing file.
  static bool IsRenderable(const std::string& url);
};

}  // namespace Client
}  // namespace Kuvo

#endif
