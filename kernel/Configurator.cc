/*
 * Reads a program's settings from an INI file found by a fixed search, sets up logging from it and
 * checks the viewport and proxy settings. The constructor reads only --config from the command
 * line, then a PREFIX_CONFIG environment variable, then `defaultIni`, then app.ini, taking the
 * first that names an existing file. The options `name.logLevel`, `name.logFile`, `name.viewport`
 * and `name.proxy` come from that file alone; logging is configured before viewport and proxy are
 * read so their messages reach the configured log.
 */
#include "Configurator.h"

#include <exception>
#include <fstream>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <log4cplus/loggingmacros.h>

#include "LoggerFactory.h"

namespace po = boost::program_options;

namespace Kuvo {
namespace Browser {
namespace {

// The long name "config" with the short alias "-c"; kConfigName is the key its value is stored
// under.
const char kConfigOption[] = "config,c";
const char kConfigName[] = "config";
const char kConfigHelp[] = "Configuration INI file.";
const char kFallbackIni[] = "app.ini";

// True when `path` names something that exists and is not a directory.
// Errors while looking (a path that cannot be examined) count as missing.
bool IsExistingFile(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  // The error_code overload reports problems instead of throwing, so an unreadable path counts as
  // missing.
  boost::system::error_code error;
  const boost::filesystem::file_status status = boost::filesystem::status(path, error);
  return !error && boost::filesystem::exists(status) && !boost::filesystem::is_directory(status);
}

// One side of a viewport: a decimal number of 1..ViewportSize::kMaxSide
// with nothing around it.
bool ParseSide(const std::string& text, int* out) {
  if (text.empty()) {
    return false;
  }
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
    if (value > ViewportSize::kMaxSide) {
      return false;  // also keeps a long run of digits from overflowing
    }
  }
  // Catches all-zero text such as "0" or "000", which passes the digit loop.
  if (value < 1) {
    return false;
  }
  *out = value;
  return true;
}

po::options_description ConfigOptions(const char* caption) {
  po::options_description description(caption, po::options_description::m_default_line_length,
                                      po::options_description::m_default_line_length / 2);
  description.add_options()(kConfigOption, po::value<std::string>()->default_value(""), kConfigHelp);
  return description;
}

}  // namespace

bool ViewportSize::Parse(const std::string& text, ViewportSize* out) {
  // The first lower-case 'x' splits the sides, so "800X600" and "8x6x4" fail, the latter because
  // "6x4" is not a number.
  const std::string::size_type x = text.find('x');
  if (x == std::string::npos) {
    return false;
  }
  ViewportSize size;
  if (!ParseSide(text.substr(0, x), &size.width) || !ParseSide(text.substr(x + 1), &size.height)) {
    return false;
  }
  *out = size;
  return true;
}

boost::shared_ptr<Configurator> Configurator::instance;

Configurator::Configurator(int pid, const std::vector<std::string>& arguments, const std::string& environmentPrefix,
                           const std::string& name, const std::string& defaultIni, po::options_description& options,
                           bool immediateFlush)
    : pid(pid), name(name) {
  log4cplus::Logger logger = log4cplus::Logger::getInstance("Configurator");
  try {
    const std::string levelOption = name + ".logLevel";
    const std::string fileOption = name + ".logFile";
    const std::string viewportOption = name + ".viewport";
    const std::string proxyOption = name + ".proxy";

    const po::options_description allowed = ConfigOptions("Allowed options");
    options.add_options()(levelOption.c_str(), po::value<std::string>()->default_value("INFO"), "Log level.")(
        fileOption.c_str(), po::value<std::string>()->default_value(""), "Log file store path.")(
        viewportOption.c_str(), po::value<std::string>(), "Page viewport, WIDTHxHEIGHT.")(
        proxyOption.c_str(), po::value<std::string>(), "Proxy of every connection, socks5://HOST:PORT.");

    // Unknown arguments are ignored in this pass, which knows only --config.
    po::store(po::command_line_parser(arguments).options(allowed).allow_unregistered().run(), variables);
    configFile = variables[kConfigName].as<std::string>();

    if (!IsExistingFile(configFile)) {
      const po::options_description environment = ConfigOptions("Allowed environment options");
      po::variables_map environmentVariables;
      // MapEnvOptions turns each environment variable into an option name or an empty string,
      // which parse_environment skips.
      po::store(po::parse_environment(environment, boost::bind(&Configurator::MapEnvOptions, this, environment,
                                                               environmentPrefix, boost::placeholders::_1)),
                environmentVariables);
      configFile = environmentVariables[kConfigName].as<std::string>();

      if (!IsExistingFile(configFile)) {
        configFile = defaultIni;
        // app.ini is tried only when `defaultIni` does not exist; if neither does, `configFile`
        // keeps `defaultIni`, the stream below fails to open and only defaults are stored.
        if (!IsExistingFile(configFile) && IsExistingFile(kFallbackIni)) {
          configFile = kFallbackIni;
        }
      }
    }

    // A stream that did not open reads as an empty file, so the defaults of
    // the logging options are stored all the same.
    std::ifstream stream(configFile.c_str());
    po::store(po::parse_config_file(stream, options, true), variables);
    po::notify(variables);

    const std::string level = variables[levelOption].as<std::string>();
    std::string file = variables[fileOption].as<std::string>();
    // Logging is reconfigured only when level or file differs from the defaults. Only the first
    // "{pid}" is replaced: "run-{pid}.log" becomes "run-4242.log" for pid 4242.
    if (level != "INFO" || !file.empty()) {
      const std::string::size_type at = file.find("{pid}");
      if (at != std::string::npos) {
        file.replace(at, 5, std::to_string(pid));
      }
      Logging::LoggerFactory::ConfigLogger("", level, file, immediateFlush);
    }

    if (!IsExistingFile(configFile)) {
      configFile.clear();
    }
    LOG4CPLUS_INFO(logger, "Configuration file: " << configFile);

    // Read after logging is set up, so that a rejected value is reported
    // where the configured log goes.
    if (variables.count(viewportOption) != 0) {
      const std::string text = variables[viewportOption].as<std::string>();
      // Parse leaves `viewport` untouched on failure, so the value it already held is kept and
      // logged.
      if (!ViewportSize::Parse(text, &viewport)) {
        LOG4CPLUS_WARN(logger, "Invalid viewport \"" << text << "\" (WIDTHxHEIGHT, each side 1.."
                                                      << ViewportSize::kMaxSide << "); using "
                                                      << viewport.width << "x" << viewport.height);
      }
    }
    LOG4CPLUS_DEBUG(logger, "Viewport: " << viewport.width << "x" << viewport.height);
    if (variables.count(proxyOption) != 0) {
      proxy = variables[proxyOption].as<std::string>();
      // The throw reaches the handlers below, which log it as fatal and rethrow, so construction
      // fails.
      if (!IsProxy(proxy)) throw std::invalid_argument("invalid proxy \"" + proxy + "\" (socks5://HOST:PORT)");
      LOG4CPLUS_INFO(logger, "Proxy: " << proxy);
    }
  } catch (const std::exception& e) {
    LOG4CPLUS_FATAL(logger, "Unable to configurate => " << e.what());
    throw;
  } catch (...) {
    LOG4CPLUS_FATAL(logger, "Unable to configurate.");
    throw;
  }
}

bool Configurator::IsProxy(const std::string& text) {
  const std::string scheme = "socks5://";
  const std::string::size_type colon = text.rfind(':');
  if (text.compare(0, scheme.size(), scheme) != 0 || colon == std::string::npos || colon <= scheme.size()) {
    return false;
  }
  const std::string host = text.substr(scheme.size(), colon - scheme.size());
  const std::string port = text.substr(colon + 1);
  // "[]" is not bracketed and fails as a bare name on '['.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const std::string allowed =
      bracketed ? "0123456789abcdefABCDEF:." : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  const std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;
  if (bare.find_first_not_of(allowed) != std::string::npos) return false;
  // At most five digits keep std::stoi from overflowing; the range check then refuses 0 and 65536
  // to 99999.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int number = std::stoi(port);
  return number >= 1 && number <= 65535;
}

std::string Configurator::MapEnvOptions(const po::options_description& options, const std::string& prefix,
                                        const std::string& variable) const {
  for (const boost::shared_ptr<po::option_description>& option : options.options()) {
    // Compares against the prefix, an underscore and the long name in upper case: prefix "APP"
    // maps "APP_CONFIG" to "config".
    if (prefix + "_" + boost::algorithm::to_upper_copy(option->long_name()) == variable) {
      return option->long_name();
    }
  }
  return std::string();
}

}  // namespace Browser
}  // namespace Kuvo
