/*
 * Builds the process's single Configurator for either program entry. Each InitServerMain first
 * sets up start-up logging, then turns its input into an argument vector: the webkit entry takes
 * argv as it is, the trident entry splits a Windows command line here. It then hands the vector,
 * together with that program's fixed names, to CreateConfigurator. The environment prefix comes
 * from the application key, so "Kuvo.browser.webkit" gives "KUVO_BROWSER_WEBKIT".
 */
#include "Initializer.h"

#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>
#include <boost/program_options/options_description.hpp>

#include "Configurator.h"
#include "LoggerFactory.h"

namespace Kuvo {
namespace Browser {
namespace {

// The names under which one program finds its configuration.
struct ProgramNames {
  const char* applicationKey;
  const char* defaultIni;
  const char* optionPrefix;
  bool immediateFlush;  // of the log file appender
};

const ProgramNames kWebKit = {"Kuvo.browser.webkit", "Kuvo.browser.webkit.ini", Initializer::kWebKitSection, true};
const ProgramNames kTrident = {"Kuvo.browser.trident", "Kuvo.browser.trident.ini", Initializer::kTridentSection,
                               false};

bool CreateConfigurator(const ProgramNames& names, const std::vector<std::string>& arguments) {
  // The Configurator adds its own options to this description; the two lengths only affect how it
  // would be printed as help text.
  boost::program_options::options_description options(
      "Options", boost::program_options::options_description::m_default_line_length,
      boost::program_options::options_description::m_default_line_length / 2);
  const std::string environmentPrefix = Initializer::EnvironmentPrefix(names.applicationKey);
  const int pid = static_cast<int>(::getpid());
  // A second call keeps the first Configurator and its settings, and ignores the new arguments.
  if (!Configurator::instance) {
    Configurator::instance = boost::make_shared<Configurator>(pid, arguments, environmentPrefix, names.optionPrefix,
                                                              names.defaultIni, options, names.immediateFlush);
  }
  return static_cast<bool>(Configurator::instance);
}

}  // namespace

bool Initializer::InitServerMain(int argc, char** argv) {
  // Logging must exist before the Configurator is built, so that the Configurator's WARN and FATAL
  // messages have an appender and ConfigLogger finds the "default" appender to replace.
  Logging::LoggerFactory::InitLogger();
  return CreateConfigurator(kWebKit, std::vector<std::string>(argv, argv + argc));
}

bool Initializer::InitServerMain(const std::string& commandLine) {
  Logging::LoggerFactory::InitLogger(Logging::LoggerFactory::kPattern, false, true);
  return CreateConfigurator(kTrident, SplitCommandLine(commandLine));
}

std::vector<std::string> Initializer::SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> arguments;
  std::string current;
  bool started = false;  // an argument is open, possibly still empty
  bool quoted = false;
  std::string::size_type backslashes = 0;
  for (const char c : commandLine) {
    if (c == '\\') {
      ++backslashes;
      // A run of backslashes alone still opens an argument, so a lone "\" becomes the argument
      // "\".
      started = true;
      continue;
    }
    if (c == '"') {
      // Three backslashes and a quote give one backslash and a literal quote; two backslashes and
      // a quote give one backslash, and the quote toggles quoting.
      current.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        current += '"';
      } else {
        quoted = !quoted;
      }
      backslashes = 0;
      started = true;
      continue;
    }
    // Backslashes that are not followed by a quote are kept as they are: "a\\b" stays "a\\b".
    current.append(backslashes, '\\');
    backslashes = 0;
    if ((c == ' ' || c == '\t') && !quoted) {
      // A quote pair such as "" sets started, so "\"\" b" splits into an empty argument and "b".
      if (started) {
        arguments.push_back(current);
        current.clear();
        started = false;
      }
    } else {
      current += c;
      started = true;
    }
  }
  // Backslashes at the very end of the line are kept as written.
  current.append(backslashes, '\\');
  if (started) {
    arguments.push_back(current);
  }
  return arguments;
}

std::string Initializer::EnvironmentPrefix(const std::string& applicationKey) {
  std::string prefix = boost::algorithm::to_upper_copy(applicationKey);
  boost::algorithm::replace_all(prefix, ".", "_");
  return prefix;
}

}  // namespace Browser
}  // namespace Kuvo
