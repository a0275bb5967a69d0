/*
 * Joins arguments into one line, quoting only those that need it, with escapes that the platform's
 * splitter undoes.
 */
#include "CommandLine.h"

std::string CommandLine::Quote(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::string::size_type backslashes = 0;
  // Backslashes are counted and written only when the next character arrives. Before a quote they
  // are doubled plus one, so a\"b becomes "a\\\"b"; elsewhere they stay as written.
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Backslashes before the closing quote are doubled, so it stays a quote.
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

std::string CommandLine::Join(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += Quote(argument);
  }
  return line;
}
