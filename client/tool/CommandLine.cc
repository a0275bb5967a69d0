#include "CommandLine.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/program_options.hpp>

#include "LocalFileServer.h"

namespace po = boost::program_options;

namespace Kuvo {
namespace Client {

namespace {

const char kHelp[] =
    R"(Usage: render_client [OPTION]... URL...
Renders web pages with a render host and writes, for each page, into the
output folder: the snapshot as PNG, the document as .html (.xml for XML
documents) and one JSON line in results.jsonl.

URL is http://, https://, about:, file:// or the path of a local file; local
files are served to the host over a loopback HTTP server, with relative links
resolving to the file's folder.

Input and output:
  -i, --input FILE      read URLs from FILE, one a line ("-": standard input)
  -o, --out DIR         output folder (default: out)
      --bmp             keep the bitmap (.bmp) beside the PNG
  -q, --quiet           no progress line and no summary

Hosts:
      --engine NAME     webkit (default) or mshtml (Chromium)
      --host PATH       the host program to start
      --hosts N         host processes (default: the number of cores)
  -j, --jobs N          requests in flight (default: 4 per host)
      --timeout S       seconds to wait for one page (default: 330)
      --host-memory MB  memory limit of each host; a page that needs more
                        ends its host, which is replaced (default: 4096,
                        0: no limit)

Request options:
      --no-snapshot     no snapshot image
      --coordinate      mark every visible element with its region, and write
                        the regions beside the page as .regions.json
      --vorn            return the cleaned-up body instead of the page's HTML
      --delay MS        wait MS milliseconds after the page is complete
      --keep MS         how long an idle host waits before it ends itself
      --post DATA       load the page with a POST of DATA
      --cookie 'a=1; b=2'   cookies for the page's URL
      --disable LIST    content to switch off: images, javascript, java, flash
      --script JS       run JS in the finished page
      --script-file F   run the script in file F
      --auth USER:PASS  basic-authentication credentials (mshtml only)

  -h, --help            this text

Exit codes: 0 every page answered, 1 some pages failed (errors, dead answers,
time-outs), 2 usage or start-up errors.
)";

[[noreturn]] void Fail(const std::string& what) { throw CommandLine::UsageError(what); }

std::string ReadWhole(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(std::string("cannot read ") + what + " " + path + ": check the path");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ReadUrls(std::istream& in, std::vector<std::string>& urls) {
  std::string line;
  while (std::getline(in, line)) {
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty() && line[0] != '#') {
      urls.push_back(line);
    }
  }
}

void Positive(const po::variables_map& values, const char* name, int& into) {
  if (values.count(name)) {
    into = values[name].as<int>();
    if (into < 1) {
      Fail(std::string("--") + name + " must be at least 1");
    }
  }
}

po::options_description Description() {
  po::options_description options;
  options.add_options()
      ("help,h", "")
      ("input,i", po::value<std::string>(), "")
      ("out,o", po::value<std::string>(), "")
      ("bmp", "")
      ("quiet,q", "")
      ("engine", po::value<std::string>(), "")
      ("host", po::value<std::string>(), "")
      ("hosts", po::value<int>(), "")
      ("jobs,j", po::value<int>(), "")
      ("timeout", po::value<int>(), "")
      ("host-memory", po::value<int>(), "")
      ("no-snapshot", "")
      ("coordinate", "")
      ("vorn", "")
      ("delay", po::value<int>(), "")
      ("keep", po::value<int>(), "")
      ("post", po::value<std::string>(), "")
      ("cookie", po::value<std::string>(), "")
      ("disable", po::value<std::string>(), "")
      ("script", po::value<std::string>(), "")
      ("script-file", po::value<std::string>(), "")
      ("auth", po::value<std::string>(), "")
      ("url", po::value<std::vector<std::string>>(), "");
  return options;
}

void ReadRequestOptions(const po::variables_map& values, RequestOptions& request) {
  if (values.count("no-snapshot")) request.snapshot = false;
  if (values.count("coordinate")) request.coordinate = true;
  if (values.count("vorn")) request.vorn = true;
  if (values.count("delay")) request.delay = values["delay"].as<int>();
  if (values.count("keep")) request.keep = values["keep"].as<int>();
  if (values.count("post")) request.post = values["post"].as<std::string>();
  if (values.count("cookie")) request.cookie = values["cookie"].as<std::string>();
  if (values.count("disable")) request.disable = values["disable"].as<std::string>();
  if (values.count("script") && values.count("script-file")) {
    Fail("--script and --script-file exclude each other: give one");
  }
  if (values.count("script")) request.script = values["script"].as<std::string>();
  if (values.count("script-file")) request.script = ReadWhole(values["script-file"].as<std::string>(), "script file");
  if (values.count("auth")) request.auth = values["auth"].as<std::string>();
  if (request.delay && *request.delay < 0) Fail("--delay must not be negative");
  if (request.keep && *request.keep < 0) Fail("--keep must not be negative");
}

}  // namespace

std::string CommandLine::Help() { return kHelp; }

bool CommandLine::IsRenderable(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "about:"}) {
    if (url.compare(0, std::char_traits<char>::length(scheme), scheme) == 0) {
      return true;
    }
  }
  const std::string path = LocalFileServer::PathFromFileUrl(url);
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

ToolOptions CommandLine::Parse(int argc, char** argv, const std::string& defaultWebKitHost,
                               const std::string& defaultMsHtmlHost) {
  po::positional_options_description positional;
  positional.add("url", -1);
  po::variables_map values;
  try {
    po::store(po::command_line_parser(argc, argv).options(Description()).positional(positional).run(), values);
    po::notify(values);
  } catch (const po::error& error) {
    Fail(std::string(error.what()) + " (see render_client --help)");
  }

  ToolOptions options;
  if (values.count("help")) {
    options.help = true;
    return options;
  }
  if (values.count("url")) {
    options.urls = values["url"].as<std::vector<std::string>>();
  }
  if (values.count("input")) {
    const std::string input = values["input"].as<std::string>();
    if (input == "-") {
      ReadUrls(std::cin, options.urls);
    } else {
      std::istringstream text(ReadWhole(input, "input file"));
      ReadUrls(text, options.urls);
    }
  }
  if (options.urls.empty()) {
    Fail("no URL given (see render_client --help)");
  }
  for (const std::string& url : options.urls) {
    if (!IsRenderable(url)) {
      Fail("cannot render \"" + url + "\": give an http(s), about: or file:// URL or an existing file");
    }
  }

  if (values.count("engine")) {
    const std::string engine = values["engine"].as<std::string>();
    if (engine == "mshtml") {
      options.engine = Engine::MsHtml;
    } else if (engine != "webkit") {
      Fail("unknown engine \"" + engine + "\": use webkit or mshtml");
    }
  }
  if (values.count("host")) {
    options.hostPath = values["host"].as<std::string>();
  } else {
    options.hostPath = options.engine == Engine::WebKit ? defaultWebKitHost : defaultMsHtmlHost;
  }
  if (::access(options.hostPath.c_str(), X_OK) != 0) {
    Fail("host program " + options.hostPath + " is missing or not executable: build it or name one with --host");
  }

  if (values.count("out")) options.outFolder = values["out"].as<std::string>();
  options.keepBitmap = values.count("bmp") != 0;
  options.quiet = values.count("quiet") != 0;
  options.hosts = std::max(1u, std::thread::hardware_concurrency());
  Positive(values, "hosts", options.hosts);
  options.jobs = 4 * options.hosts;
  Positive(values, "jobs", options.jobs);
  Positive(values, "timeout", options.timeoutSeconds);
  if (values.count("host-memory")) {
    options.hostMemoryMb = values["host-memory"].as<int>();
    if (options.hostMemoryMb < 0) Fail("--host-memory must not be negative");
  }
  ReadRequestOptions(values, options.request);
  if (options.request.auth && options.engine != Engine::MsHtml) {
    Fail("--auth is taken by the mshtml host only: add --engine mshtml or drop --auth");
  }
  return options;
}

}  // namespace Client
}  // namespace Kuvo
