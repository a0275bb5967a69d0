// Reads a request's option texts back into a typed option record.
//
// InitValue sets every field to its option's initial value; GetOption then
// overwrites the fields whose keys the request carries with a text that
// converts. A text that does not convert leaves its field as it was:
//   bool: a whole decimal number equal to 0 or 1 ("1", "+1", "001", "-0");
//   int:  a whole decimal number that fits 32 bits, optionally signed,
//         nothing around it;
//   text: copied unchanged.
#ifndef KUVO_KERNEL_SERVEROPTIONGETTER_H
#define KUVO_KERNEL_SERVEROPTIONGETTER_H

#include <string>

#include "Option.h"
#include "ServerRequest.h"

namespace Kuvo {
namespace Browser {

// Each returns false, leaving `value` unchanged, when `text` does not convert.
bool ConvertOptionText(const std::string& text, bool& value);
bool ConvertOptionText(const std::string& text, int& value);
inline bool ConvertOptionText(const std::string& text, std::string& value) {
  value = text;
  return true;
}

// `OptionList` is the program's list: Option::WebKitOptions or
// Option::TridentOptions.
template <class OptionList>
class ServerOptionGetter {
 public:
  typedef typename Option::RecordOf<OptionList>::Type Record;

  static void InitValue(Record& record) {
    Option::ForEach(OptionList(), [&record](auto option) {
      typedef decltype(option) O;
      Option::Get<O>(record) = O::Initial();
    });
  }

  static void GetOption(Record& record, const ServerRequest::Options& options) {
    Option::ForEach(OptionList(), [&](auto option) {
      typedef decltype(option) O;
      const auto found = options.find(O::Key());
      if (found != options.end()) {
        ConvertOptionText(found->second, Option::Get<O>(record));
      }
    });
  }
};

}  // namespace Browser
}  // namespace Kuvo

#endif
