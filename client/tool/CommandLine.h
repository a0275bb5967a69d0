// Parsing and checking of render_client's command line. Everything a user
// can get wrong is found here, before any host starts: unknown flags,
// malformed or out-of-range numbers, URLs that are not http(s), about:,
// file://, an existing path or a host name, a missing input file, a missing
// host program, options the chosen engine does not take, unknown disable
// words.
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

  // The text of --version: the project's version.
  static std::string Version();

  // Whether `url` is something the tool can render (see UrlArgument).
  static bool IsRenderable(const std::string& url);
};

}  // namespace Client
}  // namespace Kuvo

#endif
