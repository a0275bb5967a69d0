// Fuzzes the option reader: ConvertOptionText for bool and int on arbitrary
// text against the contract in ServerOptionGetter.h, and
// ServerOptionGetter<...>::InitValue/GetOption of both option lists on
// arbitrary option maps that mix real and random keys.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Option.h"
#include "ServerOptionGetter.h"

namespace {

using namespace Kuvo::Browser;

// The documented int text: an optional sign, one or more decimal digits and
// nothing else, with a value that fits 32 bits.
bool ExpectedInt(const std::string& text, int& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i++] == '-';
  }
  if (i == text.size()) return false;
  long long magnitude = 0;  // saturates just above every 32-bit magnitude
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = std::min(magnitude * 10 + (text[i] - '0'), 1LL << 32);
  }
  const long long number = negative ? -magnitude : magnitude;
  if (number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

// The one spelling std::to_string gives: no plus, no leading zero, no "-0".
// Meant for texts that convert, that is an optional sign and digits.
bool IsCanonical(const std::string& text) {
  const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  return sign < text.size() && text[sign] != '+' && !(text[sign] == '0' && (text.size() > sign + 1 || sign == 1));
}

void CheckIntText(const std::string& text, int before) {
  int expected = 0;
  const bool converts = ExpectedInt(text, expected);
  int value = before;
  FUZZ_CHECK(ConvertOptionText(text, value) == converts);
  FUZZ_CHECK(value == (converts ? expected : before));
  if (converts && IsCanonical(text)) {
    FUZZ_CHECK(std::to_string(value) == text);
  }
}

void CheckBoolText(const std::string& text) {
  int number = 0;
  const bool converts = ExpectedInt(text, number) && (number == 0 || number == 1);
  for (const bool before : {false, true}) {
    bool value = before;
    FUZZ_CHECK(ConvertOptionText(text, value) == converts);
    FUZZ_CHECK(value == (converts ? number == 1 : before));
  }
}

// Keys of both lists, their case variants and near misses.
const char* const kKeys[] = {"snapshot", "coordinate", "keep", "vorn", "delay", "post", "script", "cookie",
                             "disable",  "auth",       "Keep", "DELAY", "vorn ", ""};

std::string AnyText(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return std::to_string(input.ConsumeIntegral<int>());
    case 1:
      return input.ConsumeBool() ? "1" : "0";
    default:
      return input.ConsumeRandomLengthString(64);
  }
}

ServerRequest::Options AnyOptions(FuzzedDataProvider& input) {
  ServerRequest::Options options;
  const int count = input.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    const std::string key = input.ConsumeBool() ? std::string(input.PickValueInArray(kKeys))
                                                : input.ConsumeRandomLengthString(16);
    options[key] = AnyText(input);
  }
  return options;
}

// Every field holds its initial value, overwritten by its option's text
// when the map has one that converts.
template <class OptionList>
void CheckGetter(const ServerRequest::Options& options) {
  typedef ServerOptionGetter<OptionList> Getter;
  typename Getter::Record record;
  Getter::InitValue(record);
  Getter::GetOption(record, options);
  Option::ForEach(OptionList(), [&](auto option) {
    typedef decltype(option) O;
    typename O::Value expected = O::Initial();
    const auto found = options.find(O::Key());
    if (found != options.end()) {
      ConvertOptionText(found->second, expected);
    }
    FUZZ_CHECK(Option::Get<O>(record) == expected);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(32);
  CheckIntText(text, input.ConsumeIntegral<int>());
  CheckBoolText(text);
  const int number = input.ConsumeIntegral<int>();
  CheckIntText(std::to_string(number), ~number);

  const ServerRequest::Options options = AnyOptions(input);
  CheckGetter<Option::WebKitOptions>(options);
  CheckGetter<Option::TridentOptions>(options);
  return 0;
}
