// Test support for the configuration and logging tests: a private folder
// under /tmp that is the current directory during the test, cleared
// environment variables, the root logger in its start-up state, and
// standard output captured (the console appenders write to std::cout).
// Everything is put back and the folder removed afterwards.
#ifndef KUVO_TESTS_CONFIGTEST_H
#define KUVO_TESTS_CONFIGTEST_H

#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include "Configurator.h"
#include "LoggerFactory.h"
#include "PrivateTemp.h"
#include "ReadAll.h"

namespace Kuvo {
namespace Testing {

class ConfigTest : public ::testing::Test {
 protected:
  static constexpr const char* kEnvironment[] = {"KUVO_BROWSER_WEBKIT_CONFIG", "KUVO_BROWSER_TRIDENT_CONFIG"};

  void SetUp() override {
    previousDirectory_ = boost::filesystem::current_path();
    boost::filesystem::current_path(folder_);
    ClearEnvironment();
    Browser::Configurator::instance.reset();
    previousCout_ = std::cout.rdbuf(captured_.rdbuf());
    ResetLogging();
  }

  void TearDown() override {
    ClearLogging();
    std::cout.rdbuf(previousCout_);
    Browser::Configurator::instance.reset();
    ClearEnvironment();
    boost::filesystem::current_path(previousDirectory_);
  }

  static void ClearEnvironment() {
    for (const char* name : kEnvironment) {
      ::unsetenv(name);
    }
  }

  // Root logger without appenders (file appenders closed), level INFO.
  static void ClearLogging() {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
  }

  // Root logger as the start-up of render_host_webkit leaves it; also
  // forgets what was captured so far.
  void ResetLogging() {
    ClearLogging();
    Logging::LoggerFactory::InitLogger();
    captured_.str("");
  }

  // Absolute path of `name` inside the private folder.
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path.c_str(), std::ios::binary);
    out << text;
  }

  std::string Stdout() {
    std::cout.flush();
    return captured_.str();
  }

  static std::vector<std::string> AppenderNames(log4cplus::Logger logger = log4cplus::Logger::getRoot()) {
    std::vector<std::string> names;
    for (const log4cplus::SharedAppenderPtr& appender : logger.getAllAppenders()) {
      names.push_back(appender->getName());
    }
    return names;
  }

  // True when `text` is one whole log line, line end included, at `level`
  // with `message`: "YYYY-MM-DD hh:mm:ss,mmm - LEVEL - Thread: <id> - message".
  static bool IsLine(const std::string& text, const std::string& level, const std::string& message) {
    const std::string stamp = "dddd-dd-dd dd:dd:dd,ddd";
    if (text.size() < stamp.size()) return false;
    for (std::string::size_type k = 0; k < stamp.size(); ++k) {
      const bool ok = stamp[k] == 'd' ? std::isdigit(static_cast<unsigned char>(text[k])) != 0 : text[k] == stamp[k];
      if (!ok) return false;
    }
    const std::string head = " - " + level + " - Thread: ";
    const std::string tail = " - " + message + "\n";
    const std::string::size_type thread = stamp.size() + head.size();
    if (text.size() < thread + 1 + tail.size() || text.compare(stamp.size(), head.size(), head) != 0) return false;
    const std::string::size_type threadEnd = text.size() - tail.size();
    return text.compare(threadEnd, tail.size(), tail) == 0 &&
           text.find_first_of(" \n", thread) >= threadEnd;  // the thread id: one word
  }

  // Number of lines of `text` that are log lines at `level` with `message`.
  static int CountLines(const std::string& text, const std::string& level, const std::string& message) {
    int count = 0;
    std::string::size_type begin = 0;
    for (std::string::size_type end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      count += IsLine(text.substr(begin, end + 1 - begin), level, message) ? 1 : 0;
    }
    return count;
  }

  PrivateTemp temp_{"config"};
  std::string folder_ = temp_.Path();

 private:
  boost::filesystem::path previousDirectory_;
  std::stringstream captured_;
  std::streambuf* previousCout_ = nullptr;
};

}  // namespace Testing
}  // namespace Kuvo

#endif
