/*
 * Turns render_client's argument list into one ToolOptions, or throws CommandLine::UsageError with
 * a message meant for the user. Parse first pulls the -v, -vv and --verbose flags out of argv with
 * TakeVerbosity, then hands the rest to boost::program_options using the table from Description.
 * After that it reads each group of flags through small helpers that check ranges and the rules
 * between flags. Every helper reports a problem through Fail. The order of those reads matters:
 * the request options come before the image options, the image options before the PDF options, and
 * the timeout before the waits it bounds.
 */
#include "CommandLine.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/program_options.hpp>

#include "BlockRules.h"
#include "CaptureArea.h"
#include "ClientError.h"
#include "NetworkFlags.h"
#include "Option.h"
#include "PdfSettings.h"
#include "UrlArgument.h"

namespace po = boost::program_options;

namespace Kuvo {
namespace Client {

namespace {

// The only user-facing text for the flags, because Description gives each option an empty help
// string. The bounds it quotes repeat the numbers passed to Ranged and checked in ReadViewport and
// ReadRequestOptions, so a change to a limit has to be made in both places.
const char kHelp[] =
    R"(Usage: render_client [OPTION]... URL...
Renders web pages with a render host and writes, for each page, into the
output folder: the snapshot as PNG, the document as .html (.xml for XML
documents) and one JSON line in results.jsonl.

URL is http://, https://, about:, file:// or the path of a local file (any
case of the scheme; an existing file wins over a URL its name could be); a
host name without scheme (example.org/page) is taken as http://. Local files
are served to the host over a loopback HTTP server, with relative links
resolving to the file's folder.

Input and output:
  -i, --input FILE      read URLs from FILE, one a line ("-": standard input)
  -o, --out DIR         output folder (default: out)
  -O, --output FILE     with one URL: write its image to exactly FILE, in the
                        format its extension names (.png, .jpg, .jpeg, .bmp,
                        .pdf)
      --format NAME     image format in the output folder: png (default),
                        jpeg, bmp, or pdf: the page printed, in place of
                        the snapshot
      --quality N       JPEG quality, 0 to 100 (default: 75)
      --results FILE    the JSON lines (default: OUT/results.jsonl; "-":
                        standard output)
      --bmp             keep the bitmap (.bmp) beside the image
  -q, --quiet           no progress line and no summary
  -v, --verbose         the hosts log at INFO into OUT/hosts.log (-vv: DEBUG)

Hosts:
      --engine NAME     webkit (default) or mshtml (Chromium)
      --host PATH       the host program to start
      --hosts N         host processes, 1 to 1024 (default: the number of
                        cores)
  -j, --jobs N          requests in flight, 1 to 65536 (default: 4 per host)
      --timeout S       seconds to wait for one page, 1 to 2147483 (default:
                        330)
      --host-memory MB  memory limit of each host, 0 to 1048576; a page that
                        needs more ends its host, which is replaced (default:
                        4096, 0: no limit)
      --retry N         try a page whose host died again on a fresh host, up
                        to N times, 0 to 100 (default: 0)
      --viewport WxH    the page's layout width and the snapshot's least
                        height, 1 to 16384 each (default: 800x600)

Request options:
      --no-snapshot     no snapshot image
      --no-full-page    the snapshot is the viewport's area at the top of the
                        page, not the whole page
      --clip X,Y,W,H    the snapshot is that rectangle of the page
      --selector CSS    the snapshot is the first matching element's box
      --scale N         device scale factor of the snapshot, 1 to 3
      --coordinate      mark every visible element with its region, and write
                        the regions beside the page as .regions.json
      --vorn            return the cleaned-up body instead of the page's HTML
      --wait-for-selector CSS
                        answer the page once an element matches CSS and has a
                        box
      --wait-for JS     answer the page once the expression JS is truthy
      --network-idle MS answer the page once none of its requests has been in
                        flight for MS milliseconds, 1 to 86400000
      --delay MS        wait MS milliseconds after the page is complete (and
                        after the waits above), 0 to 86400000
      --keep MS         how long an idle host waits before it ends itself, 0
                        to 86400000
      --post DATA       load the page with a POST of DATA
      --cookie 'a=1; b=2'   cookies for the page's URL
      --disable LIST    content to switch off: images, javascript, java, flash
                        (and sound for mshtml), separated by commas
      --script JS       run JS in the finished page
      --script-file F   run the script in file F
      --auth USER:PASS  basic-authentication credentials, sent with the page's
                        own request
  -H, --header 'NAME: VALUE'
                        a header of the page's own request (repeatable); it
                        replaces one of the same name the browser would send
      --user-agent UA   the user agent of the page's requests and scripts
      --block PATTERNS  do not load the page's requests whose URL matches one of
                        the patterns, separated by commas ('*' any run, '?'
                        one character: '*.doubleclick.net/*,*.mp4')
      --block-types LIST  do not load requests of these types: image, media,
                        font, stylesheet, script, separated by commas
      --allowed-domains LIST  load nothing from hosts other than these (and
                        the names below them), separated by commas

PDF (with --format pdf or -O FILE.pdf):
      --pdf-paper SIZE  A3, A4, A5, Letter, Legal, Tabloid or WxH with a unit:
                        210x297mm, 8.5x11in (default: Letter; mshtml takes
                        the page's own @page size when it has one)
      --pdf-landscape   the paper turned
      --pdf-margins M   TOP,RIGHT,BOTTOM,LEFT or one value for all, each with
                        an optional unit: mm (default), cm, in, px (default:
                        10mm)
      --pdf-background  print backgrounds
      --pdf-scale N     the page's scale on the paper, 0.1 to 2
      --pdf-ranges R    the pages to keep, ascending: 1-3,5 (webkit: one
                        range)
      --pdf-media M     print (default) or screen: the CSS media the page is
                        laid out for (mshtml only)

Network (by default pages may connect anywhere):
      --deny-private    pages may not connect to loopback, private, link-local
                        and other special addresses, checked on the address
                        each connection is made to
      --allow-private   the opposite (the default)
      --allow HOST|CIDR let pages connect to this host (and the names below
                        it) or network all the same (repeatable)
      --deny HOST|CIDR  never let pages connect to this host (and the names
                        below it) or network (repeatable)
      --resolve NAME=ADDR  answer NAME with ADDR instead of asking the
                        resolver (repeatable)
      --proxy URL       make the pages' connections through this proxy:
                        http://[USER:PASSWORD@]HOST:PORT or socks5://HOST:PORT

  -h, --help            this text
      --version         the version

Exit codes: 0 every page answered, 1 some pages failed (errors, dead answers,
time-outs), 2 usage or start-up errors, 130 and 143 stopped by Ctrl-C or
SIGTERM (a second Ctrl-C ends the hosts at once).
)";

// Being noreturn, a throw here lets callers such as ReadNetworkFlags end a catch branch without
// returning a value.
[[noreturn]] void Fail(const std::string& what) { throw CommandLine::UsageError(what); }

// A library message that begins with an option's key ("block_types: ...")
// as the flag's ("--block-types: ...").
std::string AsFlag(std::string why) {
  // When there is no colon, min(npos, size) covers the whole message. For example, "block_types:
  // bad word" becomes "--block-types: bad word", and any underscores after the colon are left as
  // they are.
  const std::string::size_type colon = why.find(':');
  std::replace(why.begin(), why.begin() + std::min(colon, why.size()), '_', '-');
  return "--" + why;
}

std::string ReadWhole(const std::string& path, const char* what) {
  // Opened in binary mode so that a script file or URL list comes back byte for byte, with no
  // newline translation.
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
    // Strips spaces, tabs and CR from both ends, so lists with CRLF line ends work. A line that is
    // all blanks becomes empty: find_first_not_of gives npos, and erasing from 0 to npos clears
    // the line.
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    // Blank lines and lines starting with '#' are skipped, so an input file can hold comments.
    if (!line.empty() && line[0] != '#') {
      urls.push_back(line);
    }
  }
}

// Every number has bounds, so that none overflows where it is used (a
// time-out in milliseconds, a memory limit in bytes).
void Ranged(const po::variables_map& values, const char* name, long long least, long long most, int& into) {
  // An absent flag leaves `into` at the default the caller already put there.
  if (!values.count(name)) {
    return;
  }
  // Each numeric option is declared as long long in Description, so a value too large for int is
  // still caught here as out of range instead of wrapping.
  const long long value = values[name].as<long long>();
  if (value < least || value > most) {
    Fail("--" + std::string(name) + " must be from " + std::to_string(least) + " to " + std::to_string(most) +
         ", not " + std::to_string(value));
  }
  // The cast cannot lose bits, because every `most` passed in fits an int.
  into = static_cast<int>(value);
}

void Ranged(const po::variables_map& values, const char* name, long long least, long long most,
            std::optional<int>& into) {
  // The optional stays empty when the flag is absent, so the request carries no value at all
  // instead of a default.
  if (values.count(name)) {
    int value = 0;
    Ranged(values, name, least, most, value);
    into = value;
  }
}

// The disable words the engine knows; any other is a usage error.
void CheckDisableWords(const std::string& list, Engine engine) {
  // Whether the sound word is allowed depends on the engine, which is why Parse checks the disable
  // words only after --engine is read.
  const bool withSound = engine == Engine::MsHtml;
  const std::optional<std::string> unknown = RequestOptions::UnknownDisableWord(list, withSound);
  if (!unknown) return;
  std::string names = RequestOptions::DisableWords(withSound);
  // Puts a space after each comma for the message, for example "images,javascript" becomes
  // "images, javascript". The next search starts at at + 2 to step over the space just inserted.
  for (std::string::size_type at = names.find(','); at != std::string::npos; at = names.find(',', at + 2)) {
    names.insert(at + 1, " ");
  }
  Fail("unknown --disable word \"" + *unknown + "\": use " + names);
}

void ReadViewport(const po::variables_map& values, ToolOptions& options) {
  if (!values.count("viewport")) return;
  const std::string text = values["viewport"].as<std::string>();
  const std::size_t x = text.find_first_of("xX");
  const auto number = [](const std::string& digits) {
    // Allowing at most five digits keeps std::stoi from overflowing, because 99999 is the largest
    // such value and the range check below rejects anything over 16384.
    return !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos
               ? std::stoi(digits)
               : 0;
  };
  // For "800x600", x is 3, so width is 800 and height is 600; "800X600" works too. Input like
  // "x600" or "800x600x2" yields a 0 on one side and is rejected.
  const int width = x == std::string::npos ? 0 : number(text.substr(0, x));
  const int height = x == std::string::npos ? 0 : number(text.substr(x + 1));
  if (width < 1 || width > 16384 || height < 1 || height > 16384) {
    Fail("--viewport must be WIDTHxHEIGHT with each from 1 to 16384, not \"" + text + "\"");
  }
  options.viewportWidth = width;
  options.viewportHeight = height;
}

// The arguments without "-v", "-vv" and "--verbose", which add 1, 2 and 1
// to `verbose` (at most 2). The value of an option that takes one is
// skipped, so that "--post -v" still posts "-v".
std::vector<std::string> TakeVerbosity(int argc, char** argv, const po::options_description& description,
                                       int& verbose) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // "-v" adds 1 and "-vvv" adds 3, which is clamped to 2. A plain "--" does not match, because
    // its second character is '-' and not 'v'.
    if (arg == "--verbose" || (arg.size() >= 2 && arg[0] == '-' && arg.find_first_not_of('v', 1) == std::string::npos)) {
      verbose = std::min(2, verbose + (arg == "--verbose" ? 1 : static_cast<int>(arg.size()) - 1));
      continue;
    }
    rest.push_back(arg);
    // Everything after "--" is passed on untouched, so a URL there that looks like "-v" stays a
    // URL.
    if (arg == "--") {
      rest.insert(rest.end(), argv + i + 1, argv + argc);
      break;
    }
    // "--name=value" already carries its value and short clusters like "-j4" are not single flags,
    // so neither form makes the following argument a skipped value.
    const bool longName = arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.find('=') == std::string::npos;
    const bool shortName = arg.size() == 2 && arg[0] == '-' && arg[1] != '-';
    const po::option_description* option =
        longName ? description.find_nothrow(arg.substr(2), false)
                 : shortName ? description.find_nothrow(arg, false) : nullptr;
    // Switches have max_tokens 0, so in "--bmp -v" the -v is still counted. Only options that take
    // a value consume the next argument, as in "--post -v".
    if (option != nullptr && option->semantic()->max_tokens() > 0 && i + 1 < argc) {
      rest.push_back(argv[++i]);
    }
  }
  return rest;
}

// The image format of --format, or of the extension of -O's file; empty
// for none the tool writes.
std::string FormatNamed(const std::string& name) {
  std::string lower = name;
  // Lowercasing lets "JPG" and ".PNG" extensions work; "jpg" and "jpeg" both map to "jpeg".
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "png" || lower == "bmp" || lower == "pdf") return lower;
  if (lower == "jpeg" || lower == "jpg") return "jpeg";
  return std::string();
}

void ReadImageOptions(const po::variables_map& values, ToolOptions& options) {
  if (values.count("format")) {
    const std::string format = values["format"].as<std::string>();
    options.imageFormat = FormatNamed(format);
    if (options.imageFormat.empty()) Fail("unknown --format \"" + format + "\": use png, jpeg, bmp or pdf");
  }
  Ranged(values, "quality", 0, 100, options.quality);
  if (values.count("results")) options.resultsFile = values["results"].as<std::string>();
  if (!values.count("output")) return;
  options.outputFile = values["output"].as<std::string>();
  // -O names a single file, so it only makes sense with exactly one URL. URLs from --input count
  // toward that, because Parse reads them first.
  if (options.urls.size() != 1) Fail("-O names the image of one URL: give exactly one URL, or use --out");
  if (values.count("format")) Fail("-O takes its format from its file's extension: drop --format");
  // extension() includes the leading dot, which substr(1) removes. A name with no extension gives
  // an empty format and is rejected just below.
  const std::string extension = std::filesystem::path(options.outputFile).extension().string();
  options.imageFormat = FormatNamed(extension.empty() ? std::string() : extension.substr(1));
  if (options.imageFormat.empty()) {
    Fail("-O " + options.outputFile + ": its name must end in .png, .jpg, .jpeg, .bmp or .pdf");
  }
  // Requires ReadRequestOptions to have run already. A PDF is printed, not taken from the
  // snapshot, so --no-snapshot is allowed only for .pdf.
  if (options.request.snapshot == false && options.imageFormat != "pdf") {
    Fail("-O writes the snapshot: drop --no-snapshot");
  }
}

// The PDF flags, which need the PDF format; read after the format.
void ReadPdfOptions(const po::variables_map& values, ToolOptions& options) {
  RequestOptions& request = options.request;
  // imageFormat may come from the extension of -O's file, so this function must run after
  // ReadImageOptions.
  const bool pdf = options.imageFormat == "pdf";
  for (const char* name : {"pdf-paper", "pdf-landscape", "pdf-margins", "pdf-background", "pdf-scale", "pdf-ranges",
                           "pdf-media"}) {
    if (values.count(name) && !pdf) Fail(std::string("--") + name + " needs --format pdf or -O FILE.pdf");
  }
  if (!pdf) return;
  if (request.snapshot == false) Fail("--format pdf prints the page in place of the snapshot: drop --no-snapshot");
  request.pdf = true;
  if (values.count("pdf-paper")) request.pdfPaper = values["pdf-paper"].as<std::string>();
  if (values.count("pdf-landscape")) request.pdfLandscape = true;
  if (values.count("pdf-margins")) request.pdfMargins = values["pdf-margins"].as<std::string>();
  if (values.count("pdf-background")) request.pdfBackground = true;
  if (values.count("pdf-scale")) request.pdfScale = values["pdf-scale"].as<std::string>();
  if (values.count("pdf-ranges")) request.pdfRanges = values["pdf-ranges"].as<std::string>();
  if (values.count("pdf-media")) request.pdfMedia = values["pdf-media"].as<std::string>();
  // The settings object is built only to validate the combined flags here, so that a bad paper
  // size, margin or range becomes a usage error before any host starts.
  Browser::PdfSettings settings;
  std::string why;
  if (!Browser::PdfSettings::Make(request.pdfPaper.value_or(""), request.pdfLandscape.value_or(false),
                                  request.pdfMargins.value_or(""), request.pdfBackground.value_or(false),
                                  request.pdfScale.value_or(""), request.pdfRanges.value_or(""),
                                  request.pdfMedia.value_or(""), &settings, &why)) {
    Fail(AsFlag(why));
  }
}

po::options_description Description() {
  po::options_description options;
  // The help strings are empty because kHelp carries the text. Numbers are read as long long so
  // Ranged can check them. The composing vectors collect repeated --header, --allow, --deny and
  // --resolve flags, and "url" receives every positional argument.
  options.add_options()
      ("help,h", "")
      ("version", "")
      ("input,i", po::value<std::string>(), "")
      ("out,o", po::value<std::string>(), "")
      ("output,O", po::value<std::string>(), "")
      ("format", po::value<std::string>(), "")
      ("quality", po::value<long long>(), "")
      ("results", po::value<std::string>(), "")
      ("bmp", "")
      ("quiet,q", "")
      ("engine", po::value<std::string>(), "")
      ("host", po::value<std::string>(), "")
      ("hosts", po::value<long long>(), "")
      ("jobs,j", po::value<long long>(), "")
      ("timeout", po::value<long long>(), "")
      ("host-memory", po::value<long long>(), "")
      ("retry", po::value<long long>(), "")
      ("viewport", po::value<std::string>(), "")
      ("no-snapshot", "")
      ("no-full-page", "")
      ("clip", po::value<std::string>(), "")
      ("selector", po::value<std::string>(), "")
      ("scale", po::value<long long>(), "")
      ("coordinate", "")
      ("vorn", "")
      ("wait-for-selector", po::value<std::string>(), "")
      ("wait-for", po::value<std::string>(), "")
      ("network-idle", po::value<long long>(), "")
      ("delay", po::value<long long>(), "")
      ("keep", po::value<long long>(), "")
      ("post", po::value<std::string>(), "")
      ("cookie", po::value<std::string>(), "")
      ("disable", po::value<std::string>(), "")
      ("script", po::value<std::string>(), "")
      ("script-file", po::value<std::string>(), "")
      ("auth", po::value<std::string>(), "")
      ("header,H", po::value<std::vector<std::string>>()->composing(), "")
      ("user-agent", po::value<std::string>(), "")
      ("block", po::value<std::string>(), "")
      ("block-types", po::value<std::string>(), "")
      ("allowed-domains", po::value<std::string>(), "")
      ("pdf-paper", po::value<std::string>(), "")
      ("pdf-landscape", "")
      ("pdf-margins", po::value<std::string>(), "")
      ("pdf-background", "")
      ("pdf-scale", po::value<std::string>(), "")
      ("pdf-ranges", po::value<std::string>(), "")
      ("pdf-media", po::value<std::string>(), "")
      ("allow-private", "")
      ("deny-private", "")
      ("allow", po::value<std::vector<std::string>>()->composing(), "")
      ("deny", po::value<std::vector<std::string>>()->composing(), "")
      ("resolve", po::value<std::vector<std::string>>()->composing(), "")
      ("proxy", po::value<std::string>(), "")
      ("url", po::value<std::vector<std::string>>(), "");
  return options;
}

// The headers option's lines, one --header each.
std::string ReadHeaders(const std::vector<std::string>& headers) {
  std::string lines;
  for (const std::string& header : headers) {
    std::string why;
    // The message shows the header cut at its first CR, LF or NUL. The search set is built with an
    // explicit length of 3 so that the NUL is part of it.
    if (!Browser::Option::Headers::ParseOne(header, &why)) {
      Fail("--header '" + header.substr(0, header.find_first_of(std::string("\r\n\0", 3))) + "': " + why +
           " (give one 'NAME: VALUE' a flag)");
    }
    // The accepted headers are joined into one string, one per line, each ending in "\n".
    lines += header + "\n";
  }
  return lines;
}

std::vector<std::string> Strings(const po::variables_map& values, const char* name) {
  return values.count(name) ? values[name].as<std::vector<std::string>>() : std::vector<std::string>();
}

// The proxy's settings, made here so that a bad rule is a usage error.
PolicyProxy::Settings ReadNetworkFlags(const po::variables_map& values) {
  NetworkFlags flags;
  // Both flags are passed through as given, and NetworkFlags decides what setting both of them
  // means.
  flags.allowPrivate = values.count("allow-private") > 0;
  flags.denyPrivate = values.count("deny-private") > 0;
  flags.allow = Strings(values, "allow");
  flags.deny = Strings(values, "deny");
  flags.resolve = Strings(values, "resolve");
  if (values.count("proxy")) flags.proxy = values["proxy"].as<std::string>();
  try {
    // Building the proxy settings here turns a malformed --allow, --deny, --resolve or --proxy
    // value into a usage error before any host or proxy starts.
    return flags.ProxySettings(true);
  } catch (const std::invalid_argument& error) {
    Fail(error.what());
  }
}

void ReadRequestOptions(const po::variables_map& values, RequestOptions& request) {
  if (values.count("no-snapshot")) request.snapshot = false;
  if (values.count("no-full-page")) request.fullPage = false;
  if (values.count("clip")) request.clip = values["clip"].as<std::string>();
  if (values.count("selector")) request.selector = values["selector"].as<std::string>();
  // The upper bound comes from CaptureArea, so the client accepts the same scale range the capture
  // code allows.
  Ranged(values, "scale", 1, Browser::CaptureArea::kMaxScale, request.scale);
  try {
    // Run after --no-snapshot, --no-full-page, --clip, --selector and --scale are all read, so
    // that CheckCapture can judge them together.
    request.CheckCapture();
  } catch (const ClientError& error) {
    Fail(AsFlag(error.what()));
  }
  if (values.count("coordinate")) request.coordinate = true;
  if (values.count("vorn")) request.vorn = true;
  Ranged(values, "delay", 0, 86400000, request.delay);
  if (values.count("wait-for-selector")) request.waitForSelector = values["wait-for-selector"].as<std::string>();
  if (values.count("wait-for")) request.waitFor = values["wait-for"].as<std::string>();
  Ranged(values, "network-idle", 1, 86400000, request.networkIdle);
  Ranged(values, "keep", 0, 86400000, request.keep);
  if (values.count("post")) request.post = values["post"].as<std::string>();
  if (values.count("cookie")) request.cookie = values["cookie"].as<std::string>();
  if (values.count("disable")) request.disable = values["disable"].as<std::string>();
  // Both flags fill the same request.script field, so allowing both would make one silently win.
  if (values.count("script") && values.count("script-file")) {
    Fail("--script and --script-file exclude each other: give one");
  }
  if (values.count("script")) request.script = values["script"].as<std::string>();
  if (values.count("script-file")) request.script = ReadWhole(values["script-file"].as<std::string>(), "script file");
  if (values.count("auth")) request.auth = values["auth"].as<std::string>();
  if (values.count("header")) request.headers = ReadHeaders(values["header"].as<std::vector<std::string>>());
  if (values.count("user-agent")) request.userAgent = values["user-agent"].as<std::string>();
  if (values.count("block")) request.block = values["block"].as<std::string>();
  if (values.count("block-types")) request.blockTypes = values["block-types"].as<std::string>();
  if (values.count("allowed-domains")) request.allowedDomains = values["allowed-domains"].as<std::string>();
  Browser::BlockRules rules;
  std::string why;
  // As with the PDF settings, the rules are built only to validate --block, --block-types and
  // --allowed-domains together at parse time.
  if (!Browser::BlockRules::Make(request.block.value_or(""), request.blockTypes.value_or(""),
                                 request.allowedDomains.value_or(""), &rules, &why)) {
    Fail(AsFlag(why));
  }
  // These three values end up in request headers, so a CR, LF or NUL in them is refused here.
  if (request.auth && !Browser::Option::HeaderSafe(*request.auth)) Fail("--auth: a CR, LF or NUL in the credentials");
  if (request.userAgent && !Browser::Option::HeaderSafe(*request.userAgent)) {
    Fail("--user-agent: a CR, LF or NUL in the user agent");
  }
  if (request.cookie && !Browser::Option::HeaderSafe(*request.cookie)) Fail("--cookie: a CR, LF or NUL in the cookies");
}

}  // namespace

std::string CommandLine::Help() { return kHelp; }

std::string CommandLine::Version() { return std::string("render_client ") + KUVO_VERSION + "\n"; }

bool CommandLine::IsRenderable(const std::string& url) {
  return UrlArgument::Parse(url).kind() != UrlArgument::Kind::Invalid;
}

ToolOptions CommandLine::Parse(int argc, char** argv, const std::string& defaultWebKitHost,
                               const std::string& defaultMsHtmlHost) {
  po::positional_options_description positional;
  // The -1 sends every positional argument, in order, to "url".
  positional.add("url", -1);
  po::variables_map values;
  const po::options_description description = Description();
  int verbose = 0;
  try {
    const std::vector<std::string> args = TakeVerbosity(argc, argv, description, verbose);
    po::store(po::command_line_parser(args).options(description).positional(positional).run(), values);
    po::notify(values);
  } catch (const po::error& error) {
    // Library parse errors, such as an unknown flag or a missing value, become usage errors that
    // point to --help.
    Fail(std::string(error.what()) + " (see render_client --help)");
  }

  ToolOptions options;
  options.verbose = verbose;
  // Help and version return before the URL and host checks, so they work with no URL and no host
  // program present. When both are given, help wins.
  if (values.count("help") || values.count("version")) {
    options.help = values.count("help") != 0;
    options.version = !options.help;
    return options;
  }
  if (values.count("url")) {
    options.urls = values["url"].as<std::vector<std::string>>();
  }
  // URLs from --input are added after those on the command line, and "-" reads them from standard
  // input.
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
    // Every URL is checked before any host starts, so one bad argument stops the whole run with a
    // usage error.
    if (!IsRenderable(url)) {
      Fail("cannot render \"" + url + "\": give an http(s), about: or file:// URL, an existing file or a host name");
    }
  }

  if (values.count("engine")) {
    const std::string engine = values["engine"].as<std::string>();
    const std::optional<Engine> named = EngineNamed(engine);
    if (!named) {
      Fail("unknown engine \"" + engine + "\": use webkit or mshtml");
    }
    options.engine = *named;
  }
  if (values.count("host")) {
    options.hostPath = values["host"].as<std::string>();
  } else {
    // The default host depends on the engine, which is why --engine is read first.
    options.hostPath = options.engine == Engine::WebKit ? defaultWebKitHost : defaultMsHtmlHost;
  }
  // An early check, so that a missing or non-executable host is reported as a usage error instead
  // of a failure when hosts start.
  if (::access(options.hostPath.c_str(), X_OK) != 0) {
    Fail("host program " + options.hostPath + " is missing or not executable: build it or name one with --host");
  }

  if (values.count("out")) options.outFolder = values["out"].as<std::string>();
  options.keepBitmap = values.count("bmp") != 0;
  options.quiet = values.count("quiet") != 0;
  // hardware_concurrency may return 0, so it is raised to at least 1 and capped at 1024, the most
  // --hosts allows.
  options.hosts = static_cast<int>(std::min(1024u, std::max(1u, std::thread::hardware_concurrency())));
  Ranged(values, "hosts", 1, 1024, options.hosts);
  // Computed after --hosts, so that "--hosts 2" gives 8 jobs by default. The largest default is 4
  // × 1024 = 4096, which is inside the --jobs range.
  options.jobs = 4 * options.hosts;
  Ranged(values, "jobs", 1, 65536, options.jobs);
  // The upper bound of 2147483 seconds keeps the millisecond value under the int limit: 2147483 ×
  // 1000 = 2,147,483,000, just below 2,147,483,647.
  Ranged(values, "timeout", 1, 2147483, options.timeoutSeconds);
  Ranged(values, "host-memory", 0, 1048576, options.hostMemoryMb);
  Ranged(values, "retry", 0, 100, options.retries);
  ReadViewport(values, options);
  ReadRequestOptions(values, options.request);
  options.network = ReadNetworkFlags(values);
  // Needs both the timeout and the request options read, so the page waits can be bounded by the
  // timeout in milliseconds.
  options.request.BoundWaits(options.timeoutSeconds * 1000);
  if (options.request.disable) CheckDisableWords(*options.request.disable, options.engine);
  // The image options go after the request options, for the --no-snapshot check, and before the
  // PDF options, which depend on the format they set.
  ReadImageOptions(values, options);
  ReadPdfOptions(values, options);
  return options;
}

}  // namespace Client
}  // namespace Kuvo
