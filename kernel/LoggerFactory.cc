/*
 * Builds and rebuilds the logger's appenders. InitLogger attaches the start-up console appender to
 * the root logger. ConfigLogger later finds the "default" and "config" appenders by the names that
 * Attach gave them and swaps them for one appender chosen by configuration. The "win32" appender
 * is never removed.
 */
#include "LoggerFactory.h"

#include <ios>
#include <memory>

#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/nullappender.h>

namespace Kuvo {
namespace Logging {
namespace {

const char kDefaultAppender[] = "default";
const char kConfigAppender[] = "config";
const char kWin32Appender[] = "win32";

void Attach(log4cplus::Logger& logger, log4cplus::SharedAppenderPtr appender, const char* name,
            const std::string& pattern) {
  // getAppender and removeAppender find the appender by this name, so it must be set before the
  // appender is added.
  appender->setName(name);
  appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(pattern)));
  logger.addAppender(appender);
}

}  // namespace

log4cplus::Logger LoggerFactory::InitLogger(const std::string& pattern, bool immediateFlush, bool addWin32) {
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  Attach(root, log4cplus::SharedAppenderPtr(new log4cplus::ConsoleAppender(false, immediateFlush)), kDefaultAppender,
         pattern);
  if (addWin32) {
    Attach(root, log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()), kWin32Appender, pattern);
  }
  root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
  return root;
}

bool LoggerFactory::ConfigLogger(const std::string& loggerName, const std::string& level, const std::string& logFile,
                                 bool immediateFlush) {
  const bool isRoot = loggerName.empty();
  log4cplus::Logger logger = isRoot ? log4cplus::Logger::getRoot() : log4cplus::Logger::getInstance(loggerName);

  // Both checks run before anything is removed, so the return value describes the logger as it was
  // before the replacement.
  const bool hadDefault = logger.getAppender(kDefaultAppender) != nullptr;
  const bool hadConfig = logger.getAppender(kConfigAppender) != nullptr;
  if (hadDefault) {
    logger.removeAppender(kDefaultAppender);
  }
  if (hadConfig) {
    logger.removeAppender(kConfigAppender);
  }

  log4cplus::SharedAppenderPtr appender;
  if (!logFile.empty()) {
    appender = new log4cplus::FileAppender(logFile, std::ios_base::app, immediateFlush);
  } else {
    // Without a log file, immediateFlush has no effect: this console appender never flushes after
    // each event.
    appender = new log4cplus::ConsoleAppender(false, false);
  }
  // Always uses kPattern, whatever pattern InitLogger was given.
  Attach(logger, appender, kConfigAppender, kPattern);

  // An unknown name gives the not-set level: other loggers then inherit
  // their parent's level, but the root logger has no parent and must keep
  // its own, or every later log call would fail.
  const log4cplus::LogLevel logLevel = log4cplus::getLogLevelManager().fromString(level);
  if (!(isRoot && logLevel == log4cplus::NOT_SET_LOG_LEVEL)) {
    logger.setLogLevel(logLevel);
  }

  // Example: the root logger just after InitLogger has "default", so the result is true. A named
  // logger with no appenders gives false.
  return hadConfig || (isRoot && hadDefault);
}

}  // namespace Logging
}  // namespace Kuvo
