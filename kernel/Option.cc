/*
 * Parses and checks option text carried in requests. The Disable text splits into lower-case
 * words, and the Headers text splits into name/value pairs. CheckIdentity checks credentials, user
 * agent and headers together and reports the first problem through `why`.
 */
#include "Option.h"

#include <algorithm>
#include <locale>

namespace Kuvo {
namespace Browser {
namespace Option {

bool Disable::Parse(const std::string& text, std::vector<std::string>& words) {
  const std::locale locale;
  std::string word;
  // Running to i == size flushes the last word, so "Images, JS" gives "images" and "js".
  for (std::string::size_type i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ' ') {
      // Empty words are dropped, so ",," or doubled spaces add nothing; Parse never rejects any
      // text.
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    } else {
      word += std::tolower(text[i], locale);
    }
  }
  return true;
}

namespace {

// RFC 9110 token characters.
bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

std::string TrimBlanks(const std::string& text) {
  const std::string::size_type first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool HeaderSafe(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

bool Headers::Parse(const std::string& text, std::vector<std::pair<std::string, std::string>>& headers,
                    std::string* why) {
  std::vector<std::pair<std::string, std::string>> parsed;
  std::string::size_type start = 0;
  // Using <= also covers a last line with no newline. After the final line, start is size + 1 and
  // the loop ends.
  while (start <= text.size()) {
    const std::string::size_type end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // lines may end in CR LF
    if (line.empty()) continue;
    const std::string::size_type colon = line.find(':');
    const std::string name = line.substr(0, colon);
    std::string problem;
    // LF has already been split off here and a trailing CR stripped, so only an inner CR or a NUL
    // can remain.
    if (!HeaderSafe(line)) {
      problem = "a CR or NUL in \"" + name + "\"";
    } else if (colon == std::string::npos) {
      problem = "no ':' in \"" + line + "\"";
    } else if (name.empty() || std::find_if_not(name.begin(), name.end(), TokenChar) != name.end()) {
      problem = "\"" + name + "\" is not a header name";
    }
    if (!problem.empty()) {
      if (why != nullptr) *why = problem;
      return false;
    }
    // Only the value is trimmed. The name is not, so "A : b" fails because a space is not a token
    // character.
    parsed.emplace_back(name, TrimBlanks(line.substr(colon + 1)));
  }
  // Results are appended only after every line has passed, so on failure `headers` is left
  // unchanged.
  headers.insert(headers.end(), parsed.begin(), parsed.end());
  return true;
}

bool Headers::ParseOne(const std::string& line, std::string* why) {
  std::vector<std::pair<std::string, std::string>> parsed;
  std::string problem;
  // LF is rejected first so that the text stays a single line; otherwise Parse would split it.
  // Empty or blank input parses to nothing and is reported as "no header".
  if (!HeaderSafe(line)) {
    problem = "a CR, LF or NUL in it";
  } else if (Parse(line, parsed, &problem) && parsed.empty()) {
    problem = "no header";
  }
  if (problem.empty()) return true;
  if (why != nullptr) *why = problem;
  return false;
}

bool CheckIdentity(const std::string& auth, const std::string& headers, const std::string& userAgent,
                   std::vector<std::pair<std::string, std::string>>& parsed, std::string* why) {
  std::string problem;
  // Checks run in a fixed order and only the first failure is reported. `parsed` receives headers
  // only when the credentials and the user agent both pass.
  if (!HeaderSafe(auth)) {
    problem = std::string(Auth::Key()) + ": a CR, LF or NUL in the credentials";
  } else if (!HeaderSafe(userAgent)) {
    problem = std::string(UserAgent::Key()) + ": a CR, LF or NUL in the user agent";
  } else if (!Headers::Parse(headers, parsed, &problem)) {
    problem = std::string(Headers::Key()) + ": " + problem;
  }
  if (problem.empty()) return true;
  if (why != nullptr) *why = problem;
  return false;
}

}  // namespace Option
}  // namespace Browser
}  // namespace Kuvo
