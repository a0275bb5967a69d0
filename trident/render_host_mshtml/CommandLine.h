// CommandLine: the program's arguments as one command-line string, quoted
// by the Windows rules, so that the engine's entry takes its command line as
// the platform hands it over (and the kernel's splitter gives the same
// arguments back). Stateless; any thread.
#ifndef KUVO_MSHTML_COMMANDLINE_H
#define KUVO_MSHTML_COMMANDLINE_H

#include <string>
#include <vector>

class CommandLine {
 public:
  // Joins `arguments` (without the program path) with spaces; an argument
  // that is empty or holds a space, tab or double quote is quoted, with
  // its quotes and the backslashes before them escaped.
  static std::string Join(const std::vector<std::string>& arguments);

 private:
  static std::string Quote(const std::string& argument);
};

#endif
