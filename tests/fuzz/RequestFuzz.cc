// Fuzzes the construction of requests from arbitrary option tables in a
// small request segment, so that the paths of a full segment are reached.
//
// A construction either succeeds, with the option map holding exactly the
// text forms of the table's options, or throws std::invalid_argument or the
// library's interprocess_exception (bad_alloc, a map name in use) and leaves
// nothing behind. After every input the segment has as many named objects
// and as much free memory as before it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "Channel.h"
#include "Constants.h"
#include "FuzzSupport.h"
#include "Option.h"
#include "Request.h"
#include "ScopedSegment.h"
#include "ServerOptionGetter.h"
#include "ServerRequest.h"
#include "StaleObjects.h"

namespace {

using namespace Kuvo::Browser;
using Kuvo::Interprocess::ScopedSegment;
using Kuvo::Interprocess::Segment;

typedef Kuvo::Interprocess::Channel<Segment, Request> RequestChannel;
typedef std::map<std::string, std::string> Entries;

constexpr std::size_t kSegmentSize = 64 * 1024;
const char kIllegal[] = "Illegal option or option value: ";

// "Kuvo_Fuzz_<pid>_requests", free for this process: a segment of that name
// left by an earlier process with the same id, and those of fuzzers that
// crashed, are removed first.
std::string FreeSegmentName() {
  Kuvo::Interprocess::StaleObjects::RemoveDead("Kuvo_Fuzz_");
  const std::string name = Kuvo::Fuzz::OwnPrefix() + "requests";
  boost::interprocess::shared_memory_object::remove(name.c_str());
  return name;
}

// One segment per process, removed at exit.
Segment& TheSegment() {
  static ScopedSegment segment(FreeSegmentName(), kSegmentSize);
  return segment.Get();
}

// --- Decoding the input ---------------------------------------------------

const char* const kKeys[] = {"snapshot", "coordinate", "keep",   "vorn", "delay", "post",
                             "script",   "cookie",     "disable", "auth", "Keep",  ""};

boost::any AnyValue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 6)) {
    case 0:
      return input.ConsumeBool();
    case 1:
      return input.ConsumeIntegral<int>();
    case 2:
      return input.ConsumeRandomLengthString(64);
    case 3: {  // large enough to fill the segment
      const std::size_t size = input.ConsumeIntegralInRange<std::size_t>(0, 80000);
      return std::string(size, input.ConsumeIntegral<char>());
    }
    case 4:
      return input.ConsumeIntegral<long>();
    case 5:
      return input.ConsumeFloatingPoint<double>();
    default:
      return "C string";
  }
}

Request::OptionTable AnyTable(FuzzedDataProvider& input) {
  Request::OptionTable table;
  const int count = input.ConsumeIntegralInRange(0, 10);
  for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    const std::string key =
        input.ConsumeBool() ? std::string(input.PickValueInArray(kKeys)) : input.ConsumeRandomLengthString(12);
    table[key] = AnyValue(input);
  }
  return table;
}

// A short name, or one around the longest allowed name.
std::string AnyResultName(FuzzedDataProvider& input) {
  if (input.ConsumeBool()) return input.ConsumeRandomLengthString(24);
  return std::string(input.ConsumeIntegralInRange<std::size_t>(480, 500), 'n');
}

// --- What a request must hold ------------------------------------------------

std::string TextOf(const boost::any& value) {
  if (const bool* b = boost::any_cast<bool>(&value)) return *b ? "1" : "0";
  if (const int* i = boost::any_cast<int>(&value)) return std::to_string(*i);
  return boost::any_cast<const std::string&>(value);
}

// Whether `key` names an option of the list, and whether `value` has its type.
template <class List>
void Lookup(const std::string& key, const boost::any& value, bool& listed, bool& typed) {
  listed = typed = false;
  Option::ForEach(List(), [&](auto option) {
    typedef decltype(option) O;
    if (key == O::Key()) {
      listed = true;
      typed = value.type() == typeid(typename O::Value);
    }
  });
}

template <class List>
bool HasIllegalValue(const Request::OptionTable& table) {
  for (const auto& entry : table) {
    bool listed, typed;
    Lookup<List>(entry.first, entry.second, listed, typed);
    if (listed && !typed) return true;
  }
  return false;
}

template <class List>
Entries ExpectedEntries(const Request::OptionTable& table) {
  Entries entries;
  for (const auto& entry : table) {
    bool listed, typed;
    Lookup<List>(entry.first, entry.second, listed, typed);
    if (listed) entries[entry.first] = TextOf(entry.second);
  }
  return entries;
}

Entries EntriesOf(const Request::OptionMap& map) {
  Entries entries;
  for (const auto& entry : map) {
    entries[std::string(entry.first.begin(), entry.first.end())] = std::string(entry.second.begin(), entry.second.end());
  }
  return entries;
}

// The engine's reading of the request gives back the table's values: bool
// and int exactly, text up to its first NUL (the server copies C strings).
template <class List>
void CheckReadBack(const Request& request, const Request::OptionTable& table) {
  const ServerRequest copy(request.url, request.resultName, request.options);
  typedef ServerOptionGetter<List> Getter;
  typename Getter::Record record;
  Getter::InitValue(record);
  Getter::GetOption(record, copy.options);
  Option::ForEach(List(), [&](auto option) {
    typedef decltype(option) O;
    const auto found = table.find(O::Key());
    typename O::Value expected = found == table.end() ? O::Initial() : boost::any_cast<typename O::Value>(found->second);
    if constexpr (std::is_same<typename O::Value, std::string>::value) {
      expected = expected.c_str();
    }
    FUZZ_CHECK(Option::Get<O>(record) == expected);
  });
}

// A failure throws one of the documented exceptions with the documented text.
template <class List>
void CheckFailure(const std::invalid_argument& error, const Request::OptionTable& table, bool nameTooLong) {
  const std::string what = error.what();
  if (what.compare(0, sizeof kIllegal - 1, kIllegal) != 0) {
    FUZZ_CHECK(nameTooLong);
    return;
  }
  bool listed, typed;
  const auto entry = table.find(what.substr(sizeof kIllegal - 1));
  FUZZ_CHECK(entry != table.end());
  Lookup<List>(entry->first, entry->second, listed, typed);
  FUZZ_CHECK(listed);
}

void CheckLibraryError(const boost::interprocess::interprocess_exception& error) {
  FUZZ_CHECK(error.get_error_code() == boost::interprocess::out_of_memory_error ||
             error.get_error_code() == boost::interprocess::already_exists_error);
}

template <class List>
void FuzzRequest(Segment& segment, FuzzedDataProvider& input) {
  const std::string url = input.ConsumeRandomLengthString(64);
  const std::string resultName = AnyResultName(input);
  const Request::OptionTable table = AnyTable(input);
  const bool again = input.ConsumeBool();
  // Object names are C strings: a NUL ends the name.
  const bool nameTooLong = std::string(resultName.c_str()).size() > Kuvo::Interprocess::kMaxObjectNameLength;

  RequestChannel::Ptr request = RequestChannel::NullPtr(segment);
  try {
    request = RequestChannel::CreateValuePtr(segment, segment, url, resultName, table, List());
  } catch (const std::invalid_argument& error) {
    CheckFailure<List>(error, table, nameTooLong);
    return;
  } catch (const boost::interprocess::interprocess_exception& error) {
    FUZZ_CHECK(error.get_error_code() == boost::interprocess::out_of_memory_error);
    return;
  }
  FUZZ_CHECK(!nameTooLong && !HasIllegalValue<List>(table));
  FUZZ_CHECK(request->options != nullptr);
  const Entries expected = ExpectedEntries<List>(table);
  FUZZ_CHECK(EntriesOf(*request->options) == expected);
  CheckReadBack<List>(*request, table);

  if (again) {
    // A second request under the same result name fails and must not
    // touch the first one's map.
    try {
      RequestChannel::CreateValuePtr(segment, segment, url, resultName, Request::OptionTable(), List());
      FUZZ_CHECK(!"a second option map of the same name was made");
    } catch (const boost::interprocess::interprocess_exception& error) {
      CheckLibraryError(error);
    }
    FUZZ_CHECK(EntriesOf(*request->options) == expected);
  }
  request->Destroy(segment);
  FUZZ_CHECK(request->options == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Segment& segment = TheSegment();
  const std::size_t namedBefore = segment.get_num_named_objects();
  const std::size_t freeBefore = segment.get_free_memory();

  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    FuzzRequest<Option::WebKitOptions>(segment, input);
  } else {
    FuzzRequest<Option::TridentOptions>(segment, input);
  }

  FUZZ_CHECK(segment.get_num_named_objects() == namedBefore);
  FUZZ_CHECK(segment.get_free_memory() == freeBefore);
  return 0;
}
