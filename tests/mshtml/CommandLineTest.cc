// The program's arguments as one Windows command line: the kernel's
// splitter must give back exactly the arguments.
#include "CommandLine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Initializer.h"

namespace {

TEST(CommandLineTest, TheKernelsSplitterGivesTheArgumentsBack) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-c", "/tmp/host.ini"},
      {"-c", "/tmp/a folder/host.ini"},
      {"", "x", ""},
      {"say \"hi\"", "tab\there"},
      {"trailing\\", "a\\\\b", "c:\\path\\", "\\\"", "quote at end\""},
  };
  for (const std::vector<std::string>& arguments : cases) {
    const std::string line = CommandLine::Join(arguments);
    SCOPED_TRACE(line);
    EXPECT_EQ(Kuvo::Browser::Initializer::SplitCommandLine(line), arguments);
  }
}

}  // namespace
