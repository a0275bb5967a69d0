/*
 * Tests LoggerFactory. InitLogger gives the root logger INFO level and a stdout appender named
 * "default", plus a silent "win32" appender when asked. ConfigLogger sets a level from its name
 * and puts in one "config" appender, writing to a file or to stdout. It removes earlier "default"
 * and "config" appenders and keeps any others. It returns whether it found an earlier
 * configuration.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/nullappender.h>

#include "ConfigTest.h"
#include "LoggerFactory.h"

namespace Kuvo {
namespace Logging {
namespace {

using Names = std::vector<std::string>;

class LoggerFactoryTest : public Testing::ConfigTest {
 protected:
  void TearDown() override {
    // ConfigLogger cases put appenders on "Custom"; removing them here keeps them out of later
    // tests.
    log4cplus::Logger::getInstance("Custom").removeAllAppenders();
    ConfigTest::TearDown();
  }
};

TEST_F(LoggerFactoryTest, InitLoggerWritesInfoAndAboveToStdoutInThePattern) {
  // Starting with no appenders, InitLogger must add exactly one.
  ClearLogging();
  const log4cplus::Logger root = LoggerFactory::InitLogger();
  EXPECT_EQ(root.getName(), log4cplus::Logger::getRoot().getName());
  EXPECT_EQ(AppenderNames(), Names({"default"}));
  EXPECT_EQ(root.getLogLevel(), log4cplus::INFO_LOG_LEVEL);

  const log4cplus::Logger logger = log4cplus::Logger::getInstance("ServerMediator");
  // At INFO level this DEBUG line is dropped, so stdout holds only the two lines checked below.
  LOG4CPLUS_DEBUG(logger, "ServerMediator::GetRequest => GET");
  LOG4CPLUS_INFO(logger, "Server::Serve => START");
  LOG4CPLUS_FATAL(logger, "Unable to start");
  const std::string out = Stdout();
  // Splits just after the first newline: the INFO line comes before it and the FATAL line after.
  const std::string::size_type second = out.find('\n') + 1;
  EXPECT_TRUE(IsLine(out.substr(0, second), "INFO", "Server::Serve => START")) << out;
  EXPECT_TRUE(IsLine(out.substr(second), "FATAL", "Unable to start")) << out;
}

TEST_F(LoggerFactoryTest, InitLoggerWithWin32AddsASilentAppenderOfThatName) {
  ClearLogging();
  // The third argument asks for the "win32" appender.
  LoggerFactory::InitLogger(LoggerFactory::kPattern, false, true);
  EXPECT_EQ(AppenderNames(), Names({"default", "win32"}));
  LOG4CPLUS_INFO(log4cplus::Logger::getRoot(), "once");
  // Only one line reaches stdout, so the "win32" appender writes nothing there.
  EXPECT_TRUE(IsLine(Stdout(), "INFO", "once")) << Stdout();

  // A second call adds a second appender of each name (the entries
  // therefore call it once).
  LoggerFactory::InitLogger(LoggerFactory::kPattern, false, true);
  EXPECT_EQ(AppenderNames(), Names({"default", "win32", "default", "win32"}));
}

TEST_F(LoggerFactoryTest, ConfigLoggerReplacesDefaultAndConfigAndReportsWhatItFound) {
  struct Case {
    const char* title;
    const char* loggerName;
    Names before;  // appenders put on the target first
    bool result;
    Names after;
  } const cases[] = {
      {"root at start-up", "", {"default"}, true, {"config"}},
      {"root without appenders", "", {}, false, {"config"}},
      {"root configured before", "", {"config"}, true, {"config"}},
      {"root of render_host_mshtml", "", {"default", "win32"}, true, {"win32", "config"}},
      {"other appenders stay", "", {"mine"}, false, {"mine", "config"}},
      {"named logger with default", "Custom", {"default"}, false, {"config"}},
      {"named logger configured before", "Custom", {"config"}, true, {"config"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ClearLogging();
    log4cplus::Logger target =
        *c.loggerName ? log4cplus::Logger::getInstance(c.loggerName) : log4cplus::Logger::getRoot();
    target.removeAllAppenders();
    for (const std::string& name : c.before) {
      // NullAppenders only carry the names ConfigLogger looks at; they write nothing.
      log4cplus::SharedAppenderPtr appender(new log4cplus::NullAppender());
      appender->setName(name);
      target.addAppender(appender);
    }
    // An empty file name sends the new appender to stdout.
    EXPECT_EQ(LoggerFactory::ConfigLogger(c.loggerName, "INFO", ""), c.result);
    EXPECT_EQ(AppenderNames(target), c.after);
    target.removeAllAppenders();
  }
}

TEST_F(LoggerFactoryTest, ConfigLoggerLevelNames) {
  struct Case {
    const char* name;
    log4cplus::LogLevel level;  // root starts at INFO
  } const cases[] = {
      {"DEBUG", log4cplus::DEBUG_LOG_LEVEL},  {"debug", log4cplus::DEBUG_LOG_LEVEL},
      {"All", log4cplus::TRACE_LOG_LEVEL},    {"trace", log4cplus::TRACE_LOG_LEVEL},
      {"Warn", log4cplus::WARN_LOG_LEVEL},    {"ERROR", log4cplus::ERROR_LOG_LEVEL},
      {"fatal", log4cplus::FATAL_LOG_LEVEL},  {"OFF", log4cplus::OFF_LOG_LEVEL},
      {"VERBOSE", log4cplus::INFO_LOG_LEVEL}, {"", log4cplus::INFO_LOG_LEVEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from root at INFO. Level names are case-insensitive, "All" maps to TRACE,
    // and an unknown or empty name leaves INFO unchanged.
    ResetLogging();
    LoggerFactory::ConfigLogger("", c.name, "");
    EXPECT_EQ(log4cplus::Logger::getRoot().getLogLevel(), c.level);
  }
}

TEST_F(LoggerFactoryTest, ConfigLoggerFileAppendsInThePatternAndFlushesEachLine) {
  const std::string file = Path("render.log");
  // The earlier content proves the file is appended to, not truncated.
  Write(file, "earlier run\n");
  LoggerFactory::ConfigLogger("", "debug", file);
  LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("Server"), "Server::Serve => START");

  // Read while the appender is still open: each line is flushed at once.
  const std::string text = Testing::ReadAll(file);
  // 12 is the length of "earlier run\n".
  ASSERT_EQ(text.compare(0, 12, "earlier run\n"), 0) << text;
  EXPECT_TRUE(IsLine(text.substr(12), "DEBUG", "Server::Serve => START")) << text;
  // Output going to a file does not also reach stdout.
  EXPECT_EQ(Stdout(), "");

  // A second configuration replaces the file appender and keeps appending.
  LoggerFactory::ConfigLogger("", "INFO", file);
  // Configuring again leaves a single "config" appender, not two.
  EXPECT_EQ(AppenderNames(), Names({"config"}));
  LOG4CPLUS_INFO(log4cplus::Logger::getRoot(), "second");
  const std::string after = Testing::ReadAll(file);
  // The second appender appends after everything the first one wrote.
  EXPECT_EQ(after.compare(0, text.size(), text), 0) << after;
  EXPECT_TRUE(IsLine(after.substr(text.size()), "INFO", "second")) << after;
}

TEST_F(LoggerFactoryTest, ConfigLoggerWithoutFileWritesToStdout) {
  LoggerFactory::ConfigLogger("", "WARN", "");
  // INFO is below WARN, so only the second line appears.
  LOG4CPLUS_INFO(log4cplus::Logger::getRoot(), "hidden");
  LOG4CPLUS_WARN(log4cplus::Logger::getRoot(), "shown");
  EXPECT_TRUE(IsLine(Stdout(), "WARN", "shown")) << Stdout();
}

TEST_F(LoggerFactoryTest, UnopenableLogFileLosesOutputButNothingElse) {
  // The result stays true even though the file cannot be opened; only the log output is lost.
  EXPECT_TRUE(LoggerFactory::ConfigLogger("", "INFO", Path("no-such-folder/render.log")));
  LOG4CPLUS_INFO(log4cplus::Logger::getRoot(), "goes nowhere");
  EXPECT_EQ(Stdout(), "");
  // The missing parent folder is not created.
  EXPECT_FALSE(boost::filesystem::exists(Path("no-such-folder")));
}

}  // namespace
}  // namespace Logging
}  // namespace Kuvo
