// Kuvo::Browser::Configurator: finds the program's INI file, reads it and
// reconfigures logging from it.
//
// The INI file is the one named by the command line ("-c"/"--config") when
// that file exists, else the one named by the environment variable
// <environment prefix>_CONFIG when that file exists, else the default INI
// name, or "app.ini" when only that one exists. Its section named after the
// option prefix may set logLevel (default "INFO") and logFile (default none;
// the first "{pid}" in it becomes the process id). Unless the level is
// exactly "INFO" and there is no log file, logging is reconfigured through
// LoggerFactory::ConfigLogger. The section may also set viewport, the size
// in CSS pixels pages are laid out at, as WIDTHxHEIGHT (two decimal numbers
// of 1..16384 joined by a lower-case 'x'; the options library trims the
// value); without it, or when the value is not of that form (logged at WARN
// through the logger "Configurator", after logging has been reconfigured),
// it is 800x600. The section may set proxy, "socks5://HOST:PORT", the proxy
// through which the engine makes every connection of its pages; a value not
// of that form is a parse failure, so that a host never connects directly
// when it was meant to go through the proxy. Unknown command-line options, positional arguments, other
// environment variables and unknown INI keys are ignored. A missing INI
// file is no failure: the defaults apply.
//
// The constructor does all the work; afterwards the object never changes.
// A parse failure is logged at FATAL through the logger "Configurator" and
// the exception leaves the constructor unchanged.
//
// Thread-safety: constructed once, on the main thread, before any other
// thread exists; `instance` is not guarded.
#ifndef KUVO_KERNEL_CONFIGURATOR_H
#define KUVO_KERNEL_CONFIGURATOR_H

#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/shared_ptr.hpp>

namespace Kuvo {
namespace Browser {

// The size, in CSS pixels, that a host lays pages out at: the page's width
// and the least height of its snapshot.
struct ViewportSize {
  static constexpr int kDefaultWidth = 800;
  static constexpr int kDefaultHeight = 600;
  static constexpr int kMaxSide = 16384;

  int width = kDefaultWidth;
  int height = kDefaultHeight;

  // "WIDTHxHEIGHT", each side 1..kMaxSide, into `out`; false, `out` left
  // alone, when `text` is not of that form.
  static bool Parse(const std::string& text, ViewportSize* out);
};

class Configurator {
 public:
  // The process's Configurator, set by Initializer::InitServerMain.
  static boost::shared_ptr<Configurator> instance;

  // `arguments` is parsed as a command line (a leading program path counts
  // as a positional argument and is skipped). `environmentPrefix` names the
  // environment variable (<prefix>_CONFIG), `name` is the option prefix and
  // INI section, `defaultIni` the INI file used when neither the command
  // line nor the environment names an existing file. The two logging
  // options and the viewport option are added to `options`.
  // `immediateFlush` is passed on for the log file appender
  // (render_host_webkit flushes, render_host_mshtml not).
  Configurator(int pid, const std::vector<std::string>& arguments, const std::string& environmentPrefix,
               const std::string& name, const std::string& defaultIni,
               boost::program_options::options_description& options, bool immediateFlush = true);

  Configurator(const Configurator&) = delete;
  Configurator& operator=(const Configurator&) = delete;

  // Environment name mapper: the long name of the first option of `options`
  // whose <prefix>_<LONG NAME IN UPPER CASE> equals `variable`, else "".
  std::string MapEnvOptions(const boost::program_options::options_description& options, const std::string& prefix,
                            const std::string& variable) const;

  int GetPid() const { return pid; }
  // The INI file in use; empty when none exists.
  const std::string& GetConfigFile() const { return configFile; }
  // The configured viewport; 800x600 unless the INI file sets a valid one.
  const ViewportSize& Viewport() const { return viewport; }
  // The configured proxy ("socks5://HOST:PORT"); empty when none.
  const std::string& Proxy() const { return proxy; }
  // Whether `text` is a proxy the hosts can use: "socks5://HOST:PORT", the
  // host a name, an IPv4 address or a bracketed IPv6 address, the port
  // 1..65535.
  static bool IsProxy(const std::string& text);

 private:
  int pid;
  std::string configFile;
  ViewportSize viewport;
  std::string proxy;
  std::string name;
  boost::program_options::variables_map variables;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
