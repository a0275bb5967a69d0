/*
 * Tests Initializer. EnvironmentPrefix turns an application key into an environment-variable
 * prefix, and SplitCommandLine follows the Windows quoting and backslash rules. InitServerMain has
 * two forms: one takes argc/argv (the webkit host) and one takes a single command-line string (the
 * mshtml host). Either form finds an INI through `-c`, the program's own `<prefix>_CONFIG`
 * variable, or a default INI named after its application key. It then sets Configurator::instance
 * and replaces the start-up log appender with a "config" one, or leaves no Configurator when
 * configuration fails.
 */
#include <stdlib.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include "ConfigTest.h"
#include "Configurator.h"
#include "Initializer.h"

namespace Kuvo {
namespace Browser {
namespace {

using Names = std::vector<std::string>;

class InitializerTest : public Testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ClearLogging();  // InitServerMain sets up logging itself
  }

  // An INI file of `section` that sends the log to `log`.
  static void WriteIni(const std::string& path, const std::string& section, const std::string& log) {
    // The host reads the section named after its application key with ".Server" added, so the
    // section argument decides which host takes the file.
    Write(path, "[" + section + "]\nlogFile=" + log + "\n");
  }
};

TEST_F(InitializerTest, EnvironmentPrefixOfTheApplicationKeys) {
  // Dots become underscores and letters are upper-cased, so the webkit key "Kuvo.browser.webkit"
  // yields the prefix of its variable KUVO_BROWSER_WEBKIT_CONFIG.
  EXPECT_EQ(Initializer::EnvironmentPrefix("Kuvo.browser.webkit"), "KUVO_BROWSER_WEBKIT");
  EXPECT_EQ(Initializer::EnvironmentPrefix("Kuvo.browser.trident"), "KUVO_BROWSER_TRIDENT");
}

TEST(InitializerSplitTest, WindowsQuotingAndBackslashRules) {
  // Backslashes are literal unless a quote follows them. When 2n backslashes precede a quote, they
  // give n backslashes and the quote opens or closes quoting, so `a\\"b c"` gives `a\b c`. When
  // 2n+1 backslashes precede a quote, they give n backslashes and a literal quote, so `a\\\"b`
  // gives `a\"b`. A quote left open runs to the end of the line, and `""` gives an empty argument.
  struct Case {
    const char* commandLine;
    Names arguments;
  } const cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"-c a.ini", {"-c", "a.ini"}},
      {"  -c \t a.ini  ", {"-c", "a.ini"}},
      {R"(-c "C:\My Files\a b.ini")", {"-c", R"(C:\My Files\a b.ini)"}},
      {R"(a"b c"d e)", {"ab cd", "e"}},
      {R"("" x "")", {"", "x", ""}},
      {R"("unterminated quote)", {"unterminated quote"}},
      {R"(\\server\share\)", {R"(\\server\share\)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("C:\dir\\" next)", {R"(C:\dir\)", "next"}},
  };
  for (const Case& c : cases) {
    // Streaming the command line names the case that failed.
    EXPECT_EQ(Initializer::SplitCommandLine(c.commandLine), c.arguments) << c.commandLine;
  }
}

TEST_F(InitializerTest, WebKitWithOnlyTheProgramPathUsesEnvironmentOnceOnly) {
  const std::string ini = Path("webkit.ini");
  WriteIni(ini, "Kuvo.browser.webkit.Server", Path("webkit.log"));
  ::setenv("KUVO_BROWSER_WEBKIT_CONFIG", ini.c_str(), 1);
  char program[] = "/usr/bin/render_host_webkit";
  // Only the program path is given, with no `-c`, so the configuration can come only from
  // KUVO_BROWSER_WEBKIT_CONFIG.
  char* argv[] = {program, nullptr};

  ASSERT_TRUE(Initializer::InitServerMain(1, argv));
  const boost::shared_ptr<Configurator> first = Configurator::instance;
  EXPECT_EQ(first->GetConfigFile(), ini);
  EXPECT_EQ(first->GetPid(), static_cast<int>(::getpid()));
  // The start-up "default" appender has been replaced by the single "config" appender that writes
  // to webkit.log.
  EXPECT_EQ(AppenderNames(), Names({"config"}));
  // Flushed after each line: readable while the appender is open.
  EXPECT_EQ(CountLines(Testing::ReadAll(Path("webkit.log")), "INFO", "Configuration file: " + ini), 1);

  // A second call keeps the Configurator (logging still gets a new
  // start-up appender).
  EXPECT_TRUE(Initializer::InitServerMain(1, argv));
  // The second call returns true but leaves the same shared Configurator in place instead of
  // building a new one.
  EXPECT_EQ(Configurator::instance, first);
}

TEST_F(InitializerTest, WebKitFindsItsDefaultIniButNotTheOtherProgramsNames) {
  // The trident INI and its variable are both in place; the webkit host must use neither of them.
  WriteIni("Kuvo.browser.trident.ini", "Kuvo.browser.trident.Server", Path("trident.log"));
  ::setenv("KUVO_BROWSER_TRIDENT_CONFIG", "Kuvo.browser.trident.ini", 1);
  char program[] = "render_host_webkit";
  char* argv[] = {program, nullptr};
  ASSERT_TRUE(Initializer::InitServerMain(1, argv));
  // With no INI found, start-up still succeeds, with an empty config file name and the "default"
  // appender left in place.
  EXPECT_EQ(Configurator::instance->GetConfigFile(), "");
  EXPECT_EQ(AppenderNames(), Names({"default"}));

  // Both the Configurator and the logging are cleared so the second call starts over and can pick
  // up the new file.
  Configurator::instance.reset();
  ClearLogging();
  // The default INI name is the application key plus ".ini", as a relative path.
  WriteIni("Kuvo.browser.webkit.ini", "Kuvo.browser.webkit.Server", Path("webkit.log"));
  ASSERT_TRUE(Initializer::InitServerMain(1, argv));
  EXPECT_EQ(Configurator::instance->GetConfigFile(), "Kuvo.browser.webkit.ini");
  // No trident.log was ever created, which shows the trident INI was never read.
  EXPECT_FALSE(boost::filesystem::exists(Path("trident.log")));
}

TEST_F(InitializerTest, MshtmlSplitsItsCommandLineByWindowsRules) {
  boost::filesystem::create_directory(Path("my config"));
  // The path contains spaces, so the command line below must quote it for `-c` to receive it
  // whole.
  const std::string ini = Path("my config/trident server.ini");
  WriteIni(ini, "Kuvo.browser.trident.Server", Path("trident.log"));

  // An unknown option and a positional argument do not stop start-up; only the quoted `-c` value
  // is used.
  ASSERT_TRUE(Initializer::InitServerMain("--unknown x -c \"" + ini + "\" \"positional one\""));
  EXPECT_EQ(Configurator::instance->GetConfigFile(), ini);
  // "default" replaced by the file appender, "win32" stays.
  EXPECT_EQ(AppenderNames(), Names({"win32", "config"}));
  ClearLogging();  // the file appender does not flush each line: close it
  EXPECT_EQ(CountLines(Testing::ReadAll(Path("trident.log")), "INFO", "Configuration file: " + ini), 1);
}

TEST_F(InitializerTest, MshtmlUsesItsOwnEnvironmentVariable) {
  const std::string ini = Path("trident.ini");
  WriteIni(ini, "Kuvo.browser.trident.Server", Path("trident.log"));
  ::setenv("KUVO_BROWSER_WEBKIT_CONFIG", Path("nothing.ini").c_str(), 1);
  ::setenv("KUVO_BROWSER_TRIDENT_CONFIG", ini.c_str(), 1);
  // The command line is empty, so the INI comes from the trident variable; the webkit variable,
  // which points at a missing file, is ignored.
  ASSERT_TRUE(Initializer::InitServerMain(""));
  EXPECT_EQ(Configurator::instance->GetConfigFile(), ini);
  ::unsetenv("KUVO_BROWSER_WEBKIT_CONFIG");
}

TEST_F(InitializerTest, ConfigurationFailureLeavesNoConfigurator) {
  // A bare `logLevel` line without '=' makes configuration throw.
  Write("Kuvo.browser.webkit.ini", "[Kuvo.browser.webkit.Server]\nlogLevel\n");
  char program[] = "render_host_webkit";
  char* argv[] = {program, nullptr};
  try {
    Initializer::InitServerMain(1, argv);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    // Before the exception leaves InitServerMain, exactly one FATAL line carrying the exception
    // text is written to stdout.
    EXPECT_EQ(CountLines(Stdout(), "FATAL", std::string("Unable to configurate => ") + e.what()), 1) << Stdout();
  }
  // A failed start-up leaves Configurator::instance empty.
  EXPECT_FALSE(Configurator::instance);
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
