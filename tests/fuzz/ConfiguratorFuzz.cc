// Fuzzes the Configurator on arbitrary INI text, named with "-c". The one
// documented failure is a parse error of the options library
// (boost::program_options::error), logged at FATAL first; any other
// exception escapes and libFuzzer reports it. An INI file that parses is the
// one in use afterwards.
//
// Files: the process keeps a private folder <tmp>/Kuvo_Fuzz_<pid>_XXXXXX,
// removed at exit, with the INI file and a "work" subfolder for log files.
// The current directory stays as it is (libFuzzer resolves its corpus and
// artifact paths against it), so before an input is written the value of
// every key that contains logFile (in any case) is turned into a file of the
// work folder: its absolute path, then the value with each '/' made '_'.
// The options library splits a line at its first '=' and a value cannot
// span lines, so no input can name a log file anywhere else. After each
// input the root logger's appenders are removed (closing their files) and
// the work folder is emptied, so neither files nor appenders pile up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/logger.h>

#include "Configurator.h"
#include "FuzzSupport.h"
#include "LoggerFactory.h"

namespace {

namespace fs = boost::filesystem;
using Kuvo::Browser::Configurator;

const char kSection[] = "Kuvo.browser.webkit.Server";
const char kEnvironmentPrefix[] = "KUVO_BROWSER_WEBKIT";
const char kDefaultIni[] = "Kuvo.browser.webkit.ini";

// The private folder of this process.
class FuzzFolder {
 public:
  FuzzFolder() {
    Kuvo::Fuzz::RemoveDeadFolders(Kuvo::Fuzz::TempDirectory());
    std::string pattern = Kuvo::Fuzz::TempDirectory() + "/" + Kuvo::Fuzz::OwnPrefix() + "XXXXXX";
    FUZZ_CHECK(::mkdtemp(&pattern[0]) != nullptr);
    root_ = pattern;
    fs::create_directory(Work());
  }
  ~FuzzFolder() {
    boost::system::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  std::string Ini() const { return root_ + "/fuzz.ini"; }
  std::string Work() const { return root_ + "/work"; }

  void EmptyWork() const {
    for (fs::directory_iterator it(Work()), end; it != end; ++it) {
      fs::remove_all(it->path());
    }
  }

 private:
  std::string root_;
};

// Standard output, where the console appenders write, captured for the
// check of the FATAL line and kept off the fuzzer's terminal.
class CapturedStdout {
 public:
  CapturedStdout() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CapturedStdout() { std::cout.rdbuf(previous_); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string Take() {
    std::cout.flush();
    const std::string text = text_.str();
    text_.str("");
    return text;
  }

 private:
  std::stringstream text_;
  std::streambuf* previous_;
};

struct Process {
  Process() {
    ::unsetenv("KUVO_BROWSER_WEBKIT_CONFIG");
    // A log file that cannot be opened is expected; log4cplus need not say so.
    log4cplus::helpers::LogLog::getLogLog()->setQuietMode(true);
  }
  FuzzFolder folder;
  CapturedStdout output;
};

Process& TheProcess() {
  static Process process;
  return process;
}

// `text` with every logFile value made a file name inside `folder`.
std::string WithLogFilesIn(const std::string& folder, const std::string& text) {
  std::string result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string::size_type equals = line.find('=');
    if (equals != std::string::npos &&
        boost::algorithm::to_lower_copy(line.substr(0, equals)).find("logfile") != std::string::npos) {
      std::string value = line.substr(equals + 1);
      std::replace(value.begin(), value.end(), '/', '_');
      line = line.substr(0, equals + 1) + folder + "/" + value;
    }
    result += line + "\n";
  }
  return result;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out << text;
  FUZZ_CHECK(out.good());
}

// The root logger as a program's start-up leaves it, no files open.
void ResetLogging() {
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  root.removeAllAppenders();
  root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
  Kuvo::Logging::LoggerFactory::InitLogger();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Process& process = TheProcess();
  const std::string ini = process.folder.Ini();
  const std::string text(reinterpret_cast<const char*>(data), size);
  Write(ini, WithLogFilesIn(process.folder.Work(), text));
  ResetLogging();
  process.output.Take();

  const std::vector<std::string> arguments = {"render_host_webkit", "-c", ini};
  boost::program_options::options_description options("Options");
  try {
    const Configurator configurator(::getpid(), arguments, kEnvironmentPrefix, kSection, kDefaultIni, options);
    FUZZ_CHECK(configurator.GetConfigFile() == ini);
  } catch (const boost::program_options::error& error) {
    const std::string logged = process.output.Take();
    FUZZ_CHECK(logged.find(" - FATAL - ") != std::string::npos);
    FUZZ_CHECK(logged.find(std::string("Unable to configurate => ") + error.what()) != std::string::npos);
  }

  log4cplus::Logger::getRoot().removeAllAppenders();
  process.folder.EmptyWork();
  return 0;
}
