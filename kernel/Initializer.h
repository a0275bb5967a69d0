// Kuvo::Browser::Initializer: the first call of both program entries.
//
// InitServerMain puts logging into its start-up state (INFO and above on
// standard output), then creates the process's Configurator under the
// program's names unless one exists already:
//
//                      render_host_webkit            render_host_mshtml
//   application key    Kuvo.browser.webkit           Kuvo.browser.trident
//   environment        KUVO_BROWSER_WEBKIT_CONFIG    KUVO_BROWSER_TRIDENT_CONFIG
//   default INI        Kuvo.browser.webkit.ini       Kuvo.browser.trident.ini
//   INI section        Kuvo.browser.webkit.Server    Kuvo.browser.trident.Server
//
// A configuration failure leaves InitServerMain as the Configurator's
// exception. Both return whether Configurator::instance is set afterwards.
//
// Thread-safety: for the main thread, before any other thread exists.
#ifndef KUVO_KERNEL_INITIALIZER_H
#define KUVO_KERNEL_INITIALIZER_H

#include <string>
#include <vector>

namespace Kuvo {
namespace Browser {

class Initializer {
 public:
  // The INI sections the two programs read their settings from.
  static constexpr const char* kWebKitSection = "Kuvo.browser.webkit.Server";
  static constexpr const char* kTridentSection = "Kuvo.browser.trident.Server";

  // render_host_webkit: the program's argument vector, program path included.
  static bool InitServerMain(int argc, char** argv);

  // render_host_mshtml: the command-line string without the program path,
  // split into arguments by the Windows rules for quotes and backslashes.
  // Also adds the "win32" appender; no appender flushes after each event.
  static bool InitServerMain(const std::string& commandLine);

  // Splits a Windows command line into arguments: spaces and tabs outside
  // double quotes separate them; a quote starts or ends a quoted stretch;
  // 2n backslashes before a quote give n backslashes, 2n+1 give n and a
  // literal quote; other backslashes are kept. "" gives an empty argument.
  static std::vector<std::string> SplitCommandLine(const std::string& commandLine);

  // The environment prefix of an application key: upper case, every "."
  // replaced by "_".
  static std::string EnvironmentPrefix(const std::string& applicationKey);
};

}  // namespace Browser
}  // namespace Kuvo

#endif
