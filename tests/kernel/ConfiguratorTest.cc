/*
 * Tests Configurator: how it picks its INI file from -c, an environment variable, a default name
 * and app.ini. It also tests when logLevel and logFile replace the default logging, the {pid}
 * placeholder, unknown options, keys and sections being ignored, parse failures logged at FATAL
 * and thrown, the viewport and proxy values, and how environment variable names map to options.
 * ConfigTest supplies the helpers for files, environment and logging. Configure builds a
 * Configurator from this file's constants and an empty options description. Each case resets
 * logging first, so appenders and levels from an earlier case do not carry over.
 */
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/program_options/options_description.hpp>
#include <gtest/gtest.h>
#include <log4cplus/loggingmacros.h>

#include "ConfigTest.h"
#include "Configurator.h"

namespace Kuvo {
namespace Browser {
namespace {

using Names = std::vector<std::string>;

const char kEnvironmentPrefix[] = "KUVO_BROWSER_WEBKIT";
// The environment variable whose value names the INI file, as the setenv call below uses it.
const char kEnvironmentVariable[] = "KUVO_BROWSER_WEBKIT_CONFIG";
// Only keys under this section count; the tests place the same keys elsewhere to show that.
const char kSection[] = "Kuvo.browser.webkit.Server";
// Created as a relative name, so it is looked for in the current directory.
const char kDefaultIni[] = "Kuvo.browser.webkit.ini";
const char kProgram[] = "/usr/bin/render_host_webkit";

// Puts the given lines under the section header.
std::string Ini(const std::string& keys) { return std::string("[") + kSection + "]\n" + keys; }

class ConfiguratorTest : public Testing::ConfigTest {
 protected:
  // The pid defaults to 4242 for the tests that do not check the {pid} placeholder.
  std::unique_ptr<Configurator> Configure(const std::vector<std::string>& arguments, int pid = 4242) {
    boost::program_options::options_description options("Options");
    return std::unique_ptr<Configurator>(
        new Configurator(pid, arguments, kEnvironmentPrefix, kSection, kDefaultIni, options));
  }

  // An INI file that sends the log to "<path>.log".
  static void WriteIni(const std::string& path) {
    // The log path is absolute and derived from the INI path, so each file logs to a place of its
    // own and the test can tell which file was read.
    Write(path, Ini("logFile=" + boost::filesystem::absolute(path).string() + ".log\n"));
  }
};

TEST_F(ConfiguratorTest, FindsTheIniFileByCommandLineEnvironmentDefaultAndAppIni) {
  struct Case {
    const char* title;
    const char* commandLine;  // file named by -c, or none
    const char* environment;  // file named by the environment, or none
    Names files;              // files created; a trailing "/" makes a folder
    const char* chosen;       // "" when no file is in use
  } const cases[] = {
      {"command line first", "cmd.ini", "env.ini", {"cmd.ini", "env.ini", kDefaultIni, "app.ini"}, "cmd.ini"},
      {"missing command-line file", "missing.ini", "env.ini", {"env.ini", kDefaultIni}, "env.ini"},
      {"command line names a folder", "sub", "env.ini", {"sub/", "env.ini"}, "env.ini"},
      {"environment alone", nullptr, "env.ini", {"env.ini", kDefaultIni}, "env.ini"},
      {"both missing, default INI", "missing.ini", "gone.ini", {kDefaultIni, "app.ini"}, kDefaultIni},
      {"both missing, only app.ini", "missing.ini", "gone.ini", {"app.ini"}, "app.ini"},
      {"nothing named, only app.ini", nullptr, nullptr, {"app.ini"}, "app.ini"},
      {"empty -c, default INI", "", nullptr, {kDefaultIni}, kDefaultIni},
      {"nothing at all", "missing.ini", "gone.ini", {}, ""},
  };
  // Counts rows so that each row gets a fresh folder.
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each row works in a folder of its own, which is the current directory;
    // files named by -c and the environment are given as absolute paths.
    const std::string folder = Path("row" + std::to_string(row++));
    boost::filesystem::create_directory(folder);
    // The default INI and app.ini are created in this folder and must be found there.
    boost::filesystem::current_path(folder);
    ResetLogging();
    ClearEnvironment();
    for (const std::string& file : c.files) {
      // For example, "sub/" makes a folder, so -c names something that is not a file and the
      // choice falls through to the environment.
      if (file.back() == '/') {
        boost::filesystem::create_directory(file);
      } else {
        WriteIni(file);
      }
    }
    std::vector<std::string> arguments = {kProgram};
    std::string expected = c.chosen;
    if (c.commandLine) {
      // An empty -c passes an empty string, and the table expects the default INI to be chosen.
      const std::string path = *c.commandLine ? folder + "/" + c.commandLine : "";
      arguments.insert(arguments.end(), {"-c", path});
      // When the chosen file is the one -c named, the expected value becomes the absolute path the
      // test passed.
      if (expected == c.commandLine) expected = path;
    }
    if (c.environment) {
      const std::string path = folder + "/" + c.environment;
      ::setenv(kEnvironmentVariable, path.c_str(), 1);
      if (expected == c.environment) expected = path;
    }

    const std::unique_ptr<Configurator> configurator = Configure(arguments);
    EXPECT_EQ(configurator->GetConfigFile(), expected);
    // With no file in use, the default appender stays, and the line names an empty file on stdout.
    if (expected.empty()) {
      EXPECT_EQ(AppenderNames(), Names({"default"}));
      EXPECT_TRUE(IsLine(Stdout(), "INFO", "Configuration file: ")) << Stdout();
    } else {
      // The chosen file was read: its log file got the line, nothing else did.
      EXPECT_EQ(AppenderNames(), Names({"config"}));
      // Once the config appender is installed, nothing goes to the console.
      EXPECT_EQ(Stdout(), "");
      EXPECT_TRUE(IsLine(Testing::ReadAll(expected + ".log"), "INFO", "Configuration file: " + expected))
          << Testing::ReadAll(expected + ".log");
      for (const std::string& file : c.files) {
        // The check compares both forms, because expected is absolute for -c and the environment
        // but relative for the default INI and app.ini.
        if (folder + "/" + file != expected && file != expected) {
          EXPECT_FALSE(boost::filesystem::exists(file + ".log")) << file;
        }
      }
    }
  }
}

TEST_F(ConfiguratorTest, LevelAndLogFileDecideWhetherLoggingIsReconfigured) {
  // Per the table, an empty file and logLevel=INFO keep the default appender. Lowercase info,
  // debug, WARN and the unknown VERBOSE each install the config appender, with VERBOSE at INFO
  // level.
  struct Case {
    const char* keys;
    Names appenders;
    log4cplus::LogLevel level;
  } const cases[] = {
      {"", {"default"}, log4cplus::INFO_LOG_LEVEL},
      {"logLevel=INFO\n", {"default"}, log4cplus::INFO_LOG_LEVEL},
      {"logLevel=info\n", {"config"}, log4cplus::INFO_LOG_LEVEL},
      {"logLevel=debug\n", {"config"}, log4cplus::DEBUG_LOG_LEVEL},
      {"logLevel=WARN\n", {"config"}, log4cplus::WARN_LOG_LEVEL},
      {"logLevel=VERBOSE\n", {"config"}, log4cplus::INFO_LOG_LEVEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ResetLogging();
    Write(kDefaultIni, Ini(c.keys));
    Configure({kProgram});
    EXPECT_EQ(AppenderNames(), c.appenders);
    EXPECT_EQ(log4cplus::Logger::getRoot().getLogLevel(), c.level);
    // Console output goes through exactly one appender.
    LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("Server"), "probe");
    // The configuration line is written at INFO, so WARN hides it. The DEBUG probe shows only at
    // DEBUG. Counting exactly one of each shows that a single appender writes to the console.
    EXPECT_EQ(CountLines(Stdout(), "INFO", "Configuration file: " + std::string(kDefaultIni)),
              c.level <= log4cplus::INFO_LOG_LEVEL ? 1 : 0);
    EXPECT_EQ(CountLines(Stdout(), "DEBUG", "probe"), c.level <= log4cplus::DEBUG_LOG_LEVEL ? 1 : 0);
  }
}

TEST_F(ConfiguratorTest, LogFileKeepsEarlierContent) {
  const std::string log = Path("render.log");
  Write(log, "earlier run\n");
  Write(kDefaultIni, Ini("logFile=" + log + "\n"));
  // Configured twice with a reset in between, so the log file is opened twice.
  Configure({kProgram});
  ResetLogging();
  Configure({kProgram});
  const std::string text = Testing::ReadAll(log);
  // The file is appended to, not truncated: the earlier text is still first, followed by one
  // configuration line per run.
  EXPECT_EQ(text.compare(0, 12, "earlier run\n"), 0) << text;
  EXPECT_EQ(CountLines(text, "INFO", "Configuration file: " + std::string(kDefaultIni)), 2) << text;
}

TEST_F(ConfiguratorTest, OnlyTheFirstPidPlaceholderIsReplaced) {
  struct Case {
    int pid;
    const char* logFile;
    const char* written;
  } const cases[] = {
      {4242, "render-{pid}-{pid}.log", "render-4242-{pid}.log"},
      {-7, "{pid}.log", "-7.log"},
      {0, "{pi}d{pid}", "{pi}d0"},
      {4242, "plain.log", "plain.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logFile);
    ResetLogging();
    Write(kDefaultIni, Ini(std::string("logFile=") + c.logFile + "\n"));
    EXPECT_EQ(Configure({kProgram}, c.pid)->GetPid(), c.pid);
    // Closes the log file so the read below sees everything written.
    ClearLogging();  // closes the file
    EXPECT_NE(Testing::ReadAll(c.written).find("Configuration file: "), std::string::npos);
    // Removed so that a later case cannot find this file's text.
    boost::filesystem::remove(c.written);
  }
}

TEST_F(ConfiguratorTest, UnknownOptionsKeysAndSectionsAreIgnored) {
  const std::string ini = Path("render.ini");
  // Holds a key before any section, an unknown key in the section, and logLevel=DEBUG in another
  // section. The root level stays INFO below, showing the other section was not read.
  Write(ini, "top=1\n" + Ini("unknownKey=2\nlogFile=" + Path("render.log") + "\n") + "[Other]\nlogLevel=DEBUG\n");
  const std::unique_ptr<Configurator> configurator =
      Configure({kProgram, "--unknown", "value", "-x", "-c", ini, "positional", "--flag=1"});
  EXPECT_EQ(configurator->GetConfigFile(), ini);
  EXPECT_EQ(log4cplus::Logger::getRoot().getLogLevel(), log4cplus::INFO_LOG_LEVEL);
  EXPECT_EQ(CountLines(Testing::ReadAll(Path("render.log")), "INFO", "Configuration file: " + ini), 1);

  // The long form --config=PATH names the file too.
  EXPECT_EQ(Configure({kProgram, "--config=" + ini})->GetConfigFile(), ini);
}

TEST_F(ConfiguratorTest, ParseFailuresAreLoggedAtFatalAndThrown) {
  struct Case {
    const char* title;
    Names arguments;
    const char* keys;  // of the default INI file
  } const cases[] = {
      {"INI line without =", {kProgram}, "logLevel\n"},
      {"INI key twice", {kProgram}, "logLevel=DEBUG\nlogLevel=INFO\n"},
      {"-c twice", {kProgram, "-c", "a.ini", "-c", "b.ini"}, ""},
      {"-c without value", {kProgram, "-c"}, ""},
      // A host meant to go through a proxy never starts without one.
      {"proxy of another scheme", {kProgram}, "proxy=http://127.0.0.1:1080\n"},
      {"proxy without port", {kProgram}, "proxy=socks5://127.0.0.1\n"},
      {"proxy port 0", {kProgram}, "proxy=socks5://127.0.0.1:0\n"},
      {"proxy port too high", {kProgram}, "proxy=socks5://127.0.0.1:65536\n"},
      {"empty proxy", {kProgram}, "proxy=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ResetLogging();
    Write(kDefaultIni, Ini(c.keys));
    try {
      Configure(c.arguments);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // The same message that is thrown is logged once at FATAL on stdout, since no configured log
      // exists yet.
      EXPECT_EQ(CountLines(Stdout(), "FATAL", std::string("Unable to configurate => ") + e.what()), 1) << Stdout();
    }
  }
}

TEST_F(ConfiguratorTest, ViewportIsWidthxHeightAndAnythingElseIsWarnedOfAndIgnored) {
  struct Case {
    // Per the table, only WIDTHxHEIGHT with each side from 1 to 16384 and a lowercase x is
    // accepted. Surrounding spaces and leading zeros pass, and anything else falls back to 800x600
    // with one warning.
    const char* value;  // of the viewport key; none when null
    int width;
    int height;
    bool warned;
  } const cases[] = {
      {nullptr, 800, 600, false},
      {"1024x768", 1024, 768, false},
      {"  1x16384 ", 1, 16384, false},
      {"016384x0600", 16384, 600, false},
      {"", 800, 600, true},
      {"0x5", 800, 600, true},
      {"5x0", 800, 600, true},
      {"800", 800, 600, true},
      {"axb", 800, 600, true},
      {"20000x10", 800, 600, true},
      {"10x16385", 800, 600, true},
      {"99999999999999999999x10", 800, 600, true},
      {"-800x600", 800, 600, true},
      {"+800x600", 800, 600, true},
      {"800X600", 800, 600, true},
      {"800 x 600", 800, 600, true},
      {"800x600x2", 800, 600, true},
      {"x600", 800, 600, true},
      {"800x", 800, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    ResetLogging();
    // The warning goes where the configured log goes.
    const std::string key = c.value ? std::string("viewport=") + c.value + "\n" : "";
    Write(kDefaultIni, Ini("logFile=" + Path("render.log") + "\n" + key));
    const std::unique_ptr<Configurator> configurator = Configure({kProgram});
    EXPECT_EQ(configurator->Viewport().width, c.width);
    EXPECT_EQ(configurator->Viewport().height, c.height);
    ClearLogging();  // closes the file
    const std::string log = Testing::ReadAll(Path("render.log"));
    // Removed because the log file is appended to, and an earlier case's warning would otherwise
    // be counted.
    boost::filesystem::remove(Path("render.log"));
    EXPECT_EQ(log.find(" - WARN - ") != std::string::npos, c.warned) << log;
    if (c.warned) {
      EXPECT_EQ(CountLines(log, "WARN",
                           std::string("Invalid viewport \"") + c.value +
                               "\" (WIDTHxHEIGHT, each side 1..16384); using 800x600"),
                1)
          << log;
    }
  }
  // The proxy, when given in one of its forms.
  for (const char* proxy : {"socks5://127.0.0.1:1080", "socks5://[::1]:9", "socks5://proxy.example:65535"}) {
    ResetLogging();
    Write(kDefaultIni, Ini(std::string("proxy=") + proxy + "\n"));
    EXPECT_EQ(Configure({kProgram})->Proxy(), proxy);
  }
  ResetLogging();
  Write(kDefaultIni, Ini(""));
  // With no proxy key, Proxy is empty.
  EXPECT_EQ(Configure({kProgram})->Proxy(), "");
  // The key is the section's own: a viewport elsewhere does not count.
  ResetLogging();
  // One viewport sits before any section header and one in [Other]; neither counts, so the width
  // stays 800.
  Write(kDefaultIni, "viewport=1024x768\n[Other]\nviewport=1024x768\n");
  EXPECT_EQ(Configure({kProgram})->Viewport().width, 800);
}

TEST_F(ConfiguratorTest, MapEnvOptionsMatchesPrefixAndUpperCaseLongName) {
  // Built only to call MapEnvOptions; the options described below are separate from the ones
  // Configure used.
  const std::unique_ptr<Configurator> configurator = Configure({kProgram});
  boost::program_options::options_description options;
  // Long names config (with short name c) and log-level.
  options.add_options()("config,c", "")("log-level", "");
  struct Case {
    const char* variable;
    const char* option;
  } const cases[] = {
      {"P_CONFIG", "config"}, {"P_LOG-LEVEL", "log-level"},
      {"P_config", ""},       {"P_C", ""},
      {"Q_CONFIG", ""},       {"P_CONFIGX", ""},
      {"PCONFIG", ""},        {"", ""},
  };
  for (const Case& c : cases) {
    // A variable maps to an option only as the prefix, an underscore and the upper-cased long
    // name. Lowercase, the short name, another prefix, extra characters, a missing underscore or
    // an empty name all give "".
    EXPECT_EQ(configurator->MapEnvOptions(options, "P", c.variable), c.option) << c.variable;
  }
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
