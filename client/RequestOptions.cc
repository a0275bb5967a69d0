#include "RequestOptions.h"

#include <type_traits>

#include "ClientError.h"
#include "Option.h"

namespace Kuvo {
namespace Client {

namespace {

// Stores `value` under the option's key, with the option's own value type
// (a value of another type would make the request record refuse it).
template <class O, class T>
void PutIfSet(Browser::Request::OptionTable& table, const std::optional<T>& value) {
  static_assert(std::is_same<typename O::Value, T>::value, "field type differs from the option's");
  if (value) {
    table[O::Key()] = *value;
  }
}

}  // namespace

void RequestOptions::Check() const {
  namespace Option = Browser::Option;
  std::vector<std::pair<std::string, std::string>> parsed;
  std::string why;
  if (!Option::CheckIdentity(auth.value_or(""), headers.value_or(""), userAgent.value_or(""), parsed, &why)) {
    throw ClientError(why);
  }
}

Browser::Request::OptionTable RequestOptions::ToTable() const {
  namespace Option = Browser::Option;
  Browser::Request::OptionTable table;
  PutIfSet<Option::Snapshot>(table, snapshot);
  PutIfSet<Option::Coordinate>(table, coordinate);
  PutIfSet<Option::Vorn>(table, vorn);
  PutIfSet<Option::Keep>(table, keep);
  PutIfSet<Option::Delay>(table, delay);
  PutIfSet<Option::Post>(table, post);
  PutIfSet<Option::Script>(table, script);
  PutIfSet<Option::Cookie>(table, cookie);
  PutIfSet<Option::Disable>(table, disable);
  PutIfSet<Option::Auth>(table, auth);
  PutIfSet<Option::Headers>(table, headers);
  PutIfSet<Option::UserAgent>(table, userAgent);
  return table;
}

}  // namespace Client
}  // namespace Kuvo
