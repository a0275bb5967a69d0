// render_client's command line: what it refuses and how it reads URLs.
#include "CommandLine.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateTemp.h"
#include "UrlArgument.h"

namespace Kuvo {
namespace Client {
namespace {

// Builds argv-style arrays from string lists, runs CommandLine::Parse on them, and checks either
// the ToolOptions it returns or the text of the UsageError it throws. Parse puts the program name
// in front. ErrorOf turns a throw into its message and an accepted command line into an empty
// string, so each table row gives either an expected message fragment or "" for accepted. The
// tests cover numeric bounds, word lists, image format and verbosity, and the PDF flags. The last
// test covers how UrlArgument sorts arguments into web, about, local-file and invalid targets.
ToolOptions Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "render_client");
  std::vector<char*> argv;
  // &arg[0] is a writable char* into each string of the by-value copy `args`, so every pointer
  // stays valid until Parse returns.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  return CommandLine::Parse(static_cast<int>(argv.size()), argv.data(), "/bin/true", "/bin/true");
}

// The usage error of `args`, or "" when they are accepted.
std::string ErrorOf(const std::vector<std::string>& args) {
  // Only UsageError is caught; any other exception escapes and fails the test instead of reading
  // as a message.
  try {
    Parse(args);
    return std::string();
  } catch (const CommandLine::UsageError& error) {
    return error.what();
  }
}

TEST(CommandLineTest, NumbersAreBoundedAndTheErrorSaysTheBounds) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a part of the message; "" when accepted
  };
  // Expected texts are matched as substrings, so a row such as the --timeout 0 one fixes only the
  // start of the message, while the first row fixes the whole message with both bounds.
  const std::vector<Case> cases = {
      // 2147484 s is more milliseconds than an int holds.
      {{"--timeout", "2147484", "a.org"}, "--timeout must be from 1 to 2147483, not 2147484"},
      {{"--timeout", "2147483", "a.org"}, ""},
      {{"--timeout", "0", "a.org"}, "--timeout must be from 1"},
      {{"--hosts", "1025", "a.org"}, "--hosts must be from 1 to 1024"},
      {{"--jobs", "0", "a.org"}, "--jobs must be from 1 to 65536"},
      {{"--host-memory", "1048577", "a.org"}, "--host-memory must be from 0 to 1048576"},
      {{"--delay", "-1", "a.org"}, "--delay must be from 0 to 86400000"},
      {{"--keep", "86400001", "a.org"}, "--keep must be from 0 to 86400000"},
      {{"--network-idle", "0", "a.org"}, "--network-idle must be from 1 to 86400000"},
      {{"--scale", "4", "a.org"}, "--scale must be from 1 to 3"},
      {{"--clip", "1,2,3", "a.org"}, "--clip: not x,y,width,height in whole pixels"},
      {{"--clip", "0,0,0,5", "a.org"}, "--clip: not x,y,width,height"},
      {{"--clip", "0,0,5,5", "--selector", "p", "a.org"}, "--clip: not with selector"},
      {{"--clip", "0,0,5,5", "--no-full-page", "--scale", "3", "a.org"}, ""},
      {{"--block-types", "image,video", "a.org"}, "--block-types: unknown type \"video\""},
      {{"--block", "*.mp4,* x", "a.org"}, "--block: a space or control character in \"* x\""},
      {{"--block", "*.mp4, *.js", "--block-types", "image, font", "a.org"}, ""},
      {{"--retry", "101", "a.org"}, "--retry must be from 0 to 100"},
      {{"--quality", "101", "a.org"}, "--quality must be from 0 to 100"},
      {{"--viewport", "16385x10", "a.org"}, "--viewport must be WIDTHxHEIGHT"},
      {{"--viewport", "800", "a.org"}, "--viewport must be WIDTHxHEIGHT"},
      {{"--jobs", "99999999999999999999", "a.org"}, "'--jobs' is invalid"},
  };
  for (const Case& c : cases) {
    const std::string error = ErrorOf(c.args);
    if (c.error.empty()) {
      // args[0] is the option name in these rows, which is enough to tell which row failed.
      EXPECT_EQ(error, "") << c.args[0];
    } else {
      // The actual message is streamed as well, so a failing row shows what Parse really said.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.args[0] << ": " << error;
    }
  }
  // 2147483 is the largest --timeout accepted above, so it must reach timeoutSeconds unchanged;
  // the viewport text splits at the x into width and height.
  const ToolOptions options = Parse({"--timeout", "2147483", "--viewport", "1024x768", "a.org"});
  EXPECT_EQ(options.timeoutSeconds, 2147483);
  EXPECT_EQ(options.viewportWidth, 1024);
  EXPECT_EQ(options.viewportHeight, 768);
  // The waits are bounded by the page's time-out, less the answer's margin.
  const ToolOptions waits = Parse({"--timeout", "10", "--wait-for-selector", "#a", "--wait-for", "x", "--network-idle",
                                   "500", "a.org"});
  EXPECT_EQ(waits.request.waitForSelector, "#a");
  EXPECT_EQ(waits.request.waitFor, "x");
  EXPECT_EQ(waits.request.networkIdle, 500);
  // --timeout 10 is 10000 ms, and the expected 8000 ms leaves 2000 ms for the answer's margin.
  EXPECT_EQ(waits.request.waitTimeout, 8000);
  // Without any wait option the request carries no waitTimeout at all, not a zero.
  EXPECT_EQ(Parse({"a.org"}).request.waitTimeout, std::nullopt);
}

TEST(CommandLineTest, UnknownDisableWordsAreRefusedWithTheKnownOnes) {
  // Words are matched without regard to case, and a space after a comma is allowed.
  EXPECT_EQ(ErrorOf({"--disable", "Images, JavaScript", "a.org"}), "");
  // A misspelt word is quoted in the message, followed by the full list of accepted words.
  EXPECT_EQ(ErrorOf({"--disable", "images,imgaes", "a.org"}),
            "unknown --disable word \"imgaes\": use images, javascript, java, flash");
  // The mshtml host also switches sound off.
  EXPECT_NE(ErrorOf({"--disable", "sound", "a.org"}), "");
  // Whether a --disable word is accepted therefore depends on the --engine chosen.
  EXPECT_EQ(ErrorOf({"--engine", "mshtml", "--disable", "sound", "a.org"}), "");
}

TEST(CommandLineTest, ImageOutputAndVerbosity) {
  // -O takes the format from the file's extension regardless of case, with .JPG giving jpeg; with
  // neither -O nor --format the format is png.
  EXPECT_EQ(Parse({"-O", "shot.JPG", "a.org"}).imageFormat, "jpeg");
  EXPECT_EQ(Parse({"--format", "bmp", "a.org"}).imageFormat, "bmp");
  EXPECT_EQ(Parse({"a.org"}).imageFormat, "png");
  // -O names a single file, so a second URL is refused.
  EXPECT_NE(ErrorOf({"-O", "shot.png", "a.org", "b.org"}).find("exactly one URL"), std::string::npos);
  EXPECT_NE(ErrorOf({"-O", "shot.gif", "a.org"}).find("must end in .png"), std::string::npos);
  EXPECT_NE(ErrorOf({"--format", "gif", "a.org"}).find("use png, jpeg, bmp or pdf"), std::string::npos);
  EXPECT_EQ(Parse({"a.org"}).verbose, 0);
  EXPECT_EQ(Parse({"-v", "a.org"}).verbose, 1);
  // Each v in a bundled -vv counts as one level.
  EXPECT_EQ(Parse({"-vv", "a.org"}).verbose, 2);
  EXPECT_EQ(Parse({"--verbose", "a.org"}).verbose, 1);
  EXPECT_EQ(Parse({"-v", "a.org"}).urls, std::vector<std::string>{"a.org"});
  // An option's value is never taken for -v.
  EXPECT_EQ(Parse({"--post", "-v", "a.org"}).request.post, "-v");
  EXPECT_EQ(Parse({"-o", "-vv", "a.org"}).outFolder, "-vv");
  // --version is accepted with no URL at all.
  EXPECT_TRUE(Parse({"--version"}).version);
}

// The PDF format sets the request's option; its flags need it and are
// checked before any host starts, each error naming its flag.
TEST(CommandLineTest, PdfFormatAndFlags) {
  // "PDF" in capitals is accepted, and every --pdf-* value is kept in the request exactly as
  // given, as text, even the scale.
  const ToolOptions pdf = Parse({"--format", "PDF", "--pdf-paper", "A4", "--pdf-landscape", "--pdf-margins", "1in",
                                 "--pdf-background", "--pdf-scale", "0.5", "--pdf-ranges", "2-3", "--pdf-media",
                                 "screen", "a.org"});
  EXPECT_EQ(pdf.imageFormat, "pdf");
  EXPECT_EQ(pdf.request.pdf, true);
  EXPECT_EQ(pdf.request.pdfPaper, "A4");
  EXPECT_EQ(pdf.request.pdfLandscape, true);
  EXPECT_EQ(pdf.request.pdfMargins, "1in");
  EXPECT_EQ(pdf.request.pdfBackground, true);
  EXPECT_EQ(pdf.request.pdfScale, "0.5");
  EXPECT_EQ(pdf.request.pdfRanges, "2-3");
  EXPECT_EQ(pdf.request.pdfMedia, "screen");
  // An -O file ending in .Pdf sets the same request option as --format pdf.
  EXPECT_EQ(Parse({"-O", "page.Pdf", "a.org"}).request.pdf, true);
  EXPECT_FALSE(Parse({"a.org"}).request.pdf.has_value()) << "a run without PDF sends no PDF option";

  // Each row is a flag used without the PDF format, or with a value or combination it cannot use;
  // the expected texts are message fragments.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } errors[] = {
      {{"--pdf-paper", "A4", "a.org"}, "--pdf-paper needs --format pdf or -O FILE.pdf"},
      {{"--format", "pdf", "--pdf-paper", "B9", "a.org"}, "--pdf-paper: \"B9\" is not"},
      {{"--format", "pdf", "--pdf-margins", "200mm", "a.org"}, "--pdf-margins: the margins leave no room"},
      {{"--format", "pdf", "--pdf-ranges", "3-1", "a.org"}, "--pdf-ranges: "},
      {{"--format", "pdf", "--no-snapshot", "a.org"}, "drop --no-snapshot"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.message);
    // ErrorOf runs again inside the streamed message so that a failure shows the whole text.
    EXPECT_NE(ErrorOf(e.args).find(e.message), std::string::npos) << ErrorOf(e.args);
  }
}

TEST(UrlArgumentTest, SchemesPathsAndBareHosts) {
  // The file's name contains a colon, like a scheme, and the file really exists, so the case below
  // checks that an existing path is taken as a LocalFile.
  Testing::PrivateTemp temp("args");
  const std::string oddFile = temp.Path() + "/a:b.html";
  std::ofstream(oddFile) << "<p>odd</p>";
  using Kind = UrlArgument::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Example.org/A", Kind::Web, "https://Example.org/A"},
      {"Http://x.org", Kind::Web, "http://x.org"},
      {"ABOUT:blank", Kind::About, "about:blank"},
      {oddFile, Kind::LocalFile, oddFile},
      {"FILE://" + oddFile, Kind::LocalFile, oddFile},
      {"example.org/page?q=1", Kind::Web, "http://example.org/page?q=1"},
      {"localhost:8080/x", Kind::Web, "http://localhost:8080/x"},
      {"10.0.0.1", Kind::Web, "http://10.0.0.1"},
      {"missing.html", Kind::Invalid, "missing.html"},
      {"no-dot", Kind::Invalid, "no-dot"},
      {"ftp://example.org/", Kind::Invalid, "ftp://example.org/"},
      {"file:///no/such/file.html", Kind::Invalid, "file:///no/such/file.html"},
      {"exa mple.org", Kind::Invalid, "exa mple.org"},
      {"", Kind::Invalid, ""},
  };
  for (const Case& c : cases) {
    const UrlArgument argument = UrlArgument::Parse(c.text);
    EXPECT_EQ(argument.kind(), c.kind) << c.text;
    EXPECT_EQ(argument.target(), c.target) << c.text;
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
