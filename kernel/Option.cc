#include "Option.h"

#include <locale>

namespace Kuvo {
namespace Browser {
namespace Option {

bool Disable::Parse(const std::string& text, std::vector<std::string>& words) {
  const std::locale locale;
  std::string word;
  for (std::string::size_type i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ' ') {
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

}  // namespace Option
}  // namespace Browser
}  // namespace Kuvo
