// Kuvo::Logging::LoggerFactory: the log4cplus set-up of both programs.
//
// Only the root logger gets appenders and a level; every class logger (named
// after its class) writes through the root's appenders at the root's level.
// Appenders are known by name: "default" is the start-up console appender,
// "config" the one chosen by the INI file, and "win32" the debugger-output
// appender of render_host_mshtml (an appender that writes nothing on this
// platform, kept so that the set of appenders is the same).
//
// Thread-safety: both operations change the logger hierarchy and are meant
// for the main thread before any other thread exists; logging itself may
// happen on any thread afterwards (log4cplus serialises the appenders).
#ifndef KUVO_KERNEL_LOGGERFACTORY_H
#define KUVO_KERNEL_LOGGERFACTORY_H

#include <string>

#include <log4cplus/logger.h>

namespace Kuvo {
namespace Logging {

class LoggerFactory {
 public:
  // The layout of every appender: local date and time with milliseconds,
  // level, logging thread, message, line end.
  static constexpr const char* kPattern = "%D{%Y-%m-%d %H:%M:%S,%q} - %p - Thread: %t - %m%n";

  // Adds a console appender on standard output named "default" with the
  // layout `pattern` to the root logger (flushing after each event only when
  // `immediateFlush` is set), and with `addWin32` also the "win32" appender
  // with the same layout; sets the root level to INFO and returns the root
  // logger. The defaults are those of render_host_webkit; render_host_mshtml
  // passes kPattern, false and true. Each call adds new appenders, so calling
  // it twice gives two appenders of each name.
  static log4cplus::Logger InitLogger(const std::string& pattern = kPattern, bool immediateFlush = false,
                                      bool addWin32 = false);

  // Replaces the "default" and "config" appenders of the logger `loggerName`
  // (the root logger when empty) by a new "config" appender: a file appender
  // on `logFile`, opened for appending and flushing after each event when
  // `immediateFlush` is set, or a console appender on standard output when
  // `logFile` is empty. Then sets the logger's level from `level` (names
  // compared without regard to case; an unknown name leaves the root's level
  // as it was). Returns true when the logger had a "config" appender, or is
  // the root logger and had a "default" appender. A file that cannot be
  // opened is reported by log4cplus on its own error output; logging then
  // goes nowhere.
  static bool ConfigLogger(const std::string& loggerName, const std::string& level, const std::string& logFile,
                           bool immediateFlush = true);
};

}  // namespace Logging
}  // namespace Kuvo

#endif
