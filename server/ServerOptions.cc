/*
 * Declares render_server's command line with boost program_options, then checks each given value
 * into a ServerOptions. Any parse or range problem becomes a std::runtime_error whose message
 * names the flag. Describe builds the option table shared by Parse and Usage. Parse starts from
 * the struct's defaults and overwrites only the fields whose flag was given, using helpers that
 * check ranges, split lists, read the token file and build the network policy. The policy depends
 * on whether the listen address is loopback, so it is built only after --listen has been handled.
 */
#include "ServerOptions.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/program_options.hpp>

namespace Kuvo {
namespace Server {

namespace po = boost::program_options;

namespace {

po::options_description Describe() {
  po::options_description options("Options");
  options.add_options()
      ("listen", po::value<std::string>()->value_name("ADDR:PORT"), "address to listen on (default: 127.0.0.1:8050)")
      ("engine", po::value<std::string>()->value_name("LIST"), "engines to run hosts of: webkit, mshtml, or both separated by a comma (default: webkit)")
      ("hosts", po::value<int>()->value_name("N"), "host processes per engine, 1 to 1024 (default: 1)")
      ("webkit-host", po::value<std::string>()->value_name("PATH"), "the webkit host program")
      ("mshtml-host", po::value<std::string>()->value_name("PATH"), "the mshtml host program")
      ("host-memory", po::value<int>()->value_name("MB"), "memory limit of each host, 0 to 1048576 (default: 4096, 0: none)")
      ("per-host", po::value<int>()->value_name("N"), "renders in flight per host, 1 to 256 (default: 8)")
      ("max-queue", po::value<int>()->value_name("N"), "requests waiting for a host per engine and viewport, 0 to 65536; more are answered 503 (default: 64)")
      ("max-connections", po::value<int>()->value_name("N"), "open client connections, 1 to 65536; more are answered 503 (default: 512)")
      ("viewport", po::value<std::string>()->value_name("LIST"), "viewports served, WxH separated by commas, a pool of hosts each; the first is the default (default: 800x600)")
      ("token", po::value<std::string>()->value_name("FILE"), "require \"Authorization: Bearer <token>\" with the token in FILE on every path but /health")
      ("grace", po::value<int>()->value_name("S"), "seconds to finish the requests in flight after SIGTERM, 0 to 86400 (default: 30)")
      ("timeout", po::value<int>()->value_name("S"), "seconds to wait for a page when the request names none, 1 to 2147483 (default: 60)")
      ("max-timeout", po::value<int>()->value_name("S"), "most seconds a request may ask to wait, 1 to 2147483 (default: 300)")
      ("allow-file", "render file://, about: and local paths too")
      ("allow-private", "let pages connect to loopback, private, link-local and other special addresses (the default when listening on loopback)")
      ("deny-private", "block those addresses also when listening on loopback")
      ("allow", po::value<std::vector<std::string>>()->value_name("HOST|CIDR"), "let pages connect to this host (and the names below it) or network; repeatable")
      ("deny", po::value<std::vector<std::string>>()->value_name("HOST|CIDR"), "never let pages connect to this host (and the names below it) or network; repeatable")
      ("request-proxy", po::value<std::vector<std::string>>()->value_name("URL"), "a proxy a request may name as its proxy (scheme://host:port, credentials left out), with hosts of its own; repeatable")
      ("resolve", po::value<std::vector<std::string>>()->value_name("NAME=ADDR"), "answer NAME with ADDR instead of asking the resolver; repeatable")
      ("proxy", po::value<std::vector<std::string>>()->value_name("URL"), "make the pages' connections through this proxy: http://[USER:PASSWORD@]HOST:PORT or socks5://HOST:PORT")
      ("quiet,q", "no access log")
      ("help,h", "this text");
  return options;
}

// An absent flag returns `fallback` with no range check. A present one outside [low, high] throws:
// --hosts 0 gives "--hosts must be 1 to 1024".
int Bounded(const po::variables_map& values, const char* name, int low, int high, int fallback) {
  if (!values.count(name)) return fallback;
  const int value = values[name].as<int>();
  if (value < low || value > high) {
    throw std::runtime_error(std::string("--") + name + " must be " + std::to_string(low) + " to " +
                             std::to_string(high));
  }
  return value;
}

// Splits the list at commas, passes each item through RenderParams::ParseViewport, and keeps the
// first occurrence of each result in order, so the first viewport given stays the default.
// "800x600,1024x768,800x600" yields two viewports. A list with no items throws.
std::vector<std::string> Viewports(const std::string& list) {
  std::vector<std::string> viewports;
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    try {
      const std::string viewport = RenderParams::ParseViewport(item, "viewport");
      if (std::find(viewports.begin(), viewports.end(), viewport) == viewports.end()) viewports.push_back(viewport);
    } catch (const BadParameter&) {
      throw std::runtime_error("--viewport: each must be WIDTHxHEIGHT from 1x1 to 16384x16384, not \"" + item + "\"");
    }
  }
  if (viewports.empty()) throw std::runtime_error("--viewport: no viewport given");
  return viewports;
}

// The token is the file's first line without surrounding white space; it
// must be printable ASCII so that it can travel in a header.
std::string ReadToken(const std::string& path) {
  std::ifstream file(path);
  std::string token;
  // Only the first line is read; anything after it in the file is ignored.
  if (!file || !std::getline(file, token)) throw std::runtime_error("--token: cannot read " + path);
  // The character is converted to unsigned char before isspace, because passing a negative char
  // value to isspace is undefined.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!token.empty() && space(token.back())) token.pop_back();
  token.erase(token.begin(), std::find_if_not(token.begin(), token.end(), space));
  if (token.empty()) throw std::runtime_error("--token: " + path + " holds no token");
  for (unsigned char c : token) {
    // 0x21..0x7e admits visible ASCII only. This rejects inner spaces, control bytes and any byte
    // of a multibyte character.
    if (c < 0x21 || c > 0x7e) throw std::runtime_error("--token: the token must be printable ASCII without spaces");
  }
  return token;
}

std::vector<std::string> Strings(const po::variables_map& values, const char* name) {
  return values.count(name) ? values[name].as<std::vector<std::string>>() : std::vector<std::string>();
}

// Builds the network policy from the flags; more than one --proxy is refused. ProxySettings learns
// whether the listen address is loopback, because blocking of special addresses depends on it. Its
// std::invalid_argument is rethrown as runtime_error, so Parse's callers have one exception type
// to catch.
Client::PolicyProxy::Settings NetworkSettings(const po::variables_map& values, const std::string& address) {
  Client::NetworkFlags flags;
  flags.allowPrivate = values.count("allow-private") > 0;
  flags.denyPrivate = values.count("deny-private") > 0;
  flags.allow = Strings(values, "allow");
  flags.deny = Strings(values, "deny");
  flags.resolve = Strings(values, "resolve");
  const std::vector<std::string> proxies = Strings(values, "proxy");
  if (proxies.size() > 1) throw std::runtime_error("--proxy: give one proxy");
  if (!proxies.empty()) flags.proxy = proxies.front();
  try {
    return flags.ProxySettings(boost::asio::ip::make_address(address).is_loopback());
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(error.what());
  }
}

}  // namespace

std::string ServerOptions::Usage() {
  std::ostringstream text;
  text << "Usage: render_server [OPTION]...\nServes rendered pages over HTTP: /render.png, /render.jpeg, "
          "/render.html, /render.json, /render.pdf, /health and /metrics.\n\n"
       << Describe();
  return text.str();
}

ServerOptions ServerOptions::Parse(int argc, char** argv) {
  po::variables_map values;
  try {
    // Unknown options, missing values and non-integer numbers all surface here as po::error. They
    // are converted so the caller sees the same exception type as for the later checks.
    po::store(po::command_line_parser(argc, argv).options(Describe()).run(), values);
    po::notify(values);
  } catch (const po::error& error) {
    throw std::runtime_error(error.what());
  }
  ServerOptions options;
  options.help = values.count("help") > 0;
  options.quiet = values.count("quiet") > 0;
  options.limits.allowFile = values.count("allow-file") > 0;
  if (values.count("listen")) {
    const std::string listen = values["listen"].as<std::string>();
    // The last colon is taken, so an IPv6 form such as "[::1]:8080" splits before the port. The
    // brackets are then stripped, leaving address "::1" and port 8080. A colon first (":8080") or
    // last ("host:") is refused.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
      throw std::runtime_error("--listen must be ADDR:PORT");
    }
    options.address = listen.substr(0, colon);
    // Requiring more than two characters leaves "[]" as it is, and the address check below then
    // rejects it.
    if (options.address.size() > 2 && options.address.front() == '[' && options.address.back() == ']') {
      options.address = options.address.substr(1, options.address.size() - 2);
    }
    boost::system::error_code bad;
    boost::asio::ip::make_address(options.address, bad);
    if (bad) throw std::runtime_error("--listen: not an IP address: " + options.address);
    const std::string port = listen.substr(colon + 1);
    // Length and digit checks run before stoi, so stoi can neither throw nor overflow. "65536"
    // passes them and is caught by the range test. Port 0 is accepted.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
      throw std::runtime_error("--listen: bad port " + port);
    }
    options.port = static_cast<unsigned short>(std::stoi(port));
  }
  if (values.count("engine")) {
    // The default engine list is cleared, so --engine replaces it rather than adding to it.
    // Repeated names are kept once: "webkit,webkit" gives one engine.
    options.engines.clear();
    std::stringstream list(values["engine"].as<std::string>());
    std::string name;
    while (std::getline(list, name, ',')) {
      const std::optional<Client::Engine> engine = Client::EngineNamed(name);
      if (!engine) throw std::runtime_error("--engine: unknown engine " + name);
      bool known = false;
      for (Client::Engine e : options.engines) known = known || e == *engine;
      if (!known) options.engines.push_back(*engine);
    }
    if (options.engines.empty()) throw std::runtime_error("--engine: no engine given");
  }
  if (values.count("webkit-host")) options.webkitHost = values["webkit-host"].as<std::string>();
  if (values.count("mshtml-host")) options.mshtmlHost = values["mshtml-host"].as<std::string>();
  options.hosts = Bounded(values, "hosts", 1, 1024, 1);
  options.perHost = Bounded(values, "per-host", 1, 256, 8);
  options.maxQueue = Bounded(values, "max-queue", 0, 65536, 64);
  options.maxConnections = Bounded(values, "max-connections", 1, 65536, 512);
  options.graceSeconds = Bounded(values, "grace", 0, 86400, 30);
  if (values.count("viewport")) options.viewports = Viewports(values["viewport"].as<std::string>());
  if (values.count("token")) options.token = ReadToken(values["token"].as<std::string>());
  options.hostMemoryMb = Bounded(values, "host-memory", 0, 1048576, 4096);
  options.limits.maxTimeoutSeconds = Bounded(values, "max-timeout", 1, 2147483, 300);
  options.limits.defaultTimeoutSeconds = Bounded(values, "timeout", 1, 2147483, 60);
  options.network = NetworkSettings(values, options.address);
  // Each --request-proxy is parsed in the order given, and the first bad URL stops parsing with
  // the flag named in the message.
  for (const std::string& url : Strings(values, "request-proxy")) {
    try {
      options.requestProxies.push_back(Client::UpstreamProxy::Parse(url));
    } catch (const std::invalid_argument& error) {
      throw std::runtime_error(std::string("--request-proxy: ") + error.what());
    }
  }
  return options;
}

}  // namespace Server
}  // namespace Kuvo
