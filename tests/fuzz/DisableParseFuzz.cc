// Fuzzes Option::Disable::Parse on arbitrary text: the words it appends are
// the maximal runs of text between commas and spaces, lower-cased, in order,
// so none is empty or holds a comma or a space; earlier words stay.
#include <cstddef>
#include <cstdint>
#include <locale>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Option.h"

namespace {

using Kuvo::Browser::Option::Disable;

std::vector<std::string> ExpectedWords(const std::string& text) {
  const std::locale locale;
  std::vector<std::string> words;
  bool inWord = false;
  for (const char c : text) {
    const bool separator = c == ',' || c == ' ';
    if (!separator && !inWord) words.emplace_back();
    if (!separator) words.back() += std::tolower(c, locale);
    inWord = !separator;
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words = {"kept"};
  FUZZ_CHECK(Disable::Parse(text, words));

  FUZZ_CHECK(!words.empty() && words[0] == "kept");
  for (std::size_t i = 1; i < words.size(); ++i) {
    FUZZ_CHECK(!words[i].empty());
    FUZZ_CHECK(words[i].find_first_of(", ") == std::string::npos);
  }
  const std::vector<std::string> expected = ExpectedWords(text);
  FUZZ_CHECK(std::vector<std::string>(words.begin() + 1, words.end()) == expected);
  return 0;
}
