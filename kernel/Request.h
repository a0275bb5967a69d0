// Kuvo::Browser::Request: one page request as it lies in the server's
// request segment, with its option map "<resultName>OptionMap" beside it.
//
// A request is empty when `url` or `resultName` is empty; the serve loop
// takes an empty request as the signal to stop. `options` is a plain address
// valid only in the process that last attached the map; readers call
// AttachOptions first. One thread at a time touches a request: the client's
// until it is put, the serve thread's after it is taken.
#ifndef KUVO_KERNEL_REQUEST_H
#define KUVO_KERNEL_REQUEST_H

#include <stdexcept>
#include <string>

#include <boost/any.hpp>
#include <boost/unordered_map.hpp>

#include "Option.h"
#include "OptionMap.h"
#include "ProgramKind.h"
#include "SharedMemory.h"

namespace Kuvo {
namespace Browser {

class Request {
 public:
  typedef Interprocess::Segment Segment;
  typedef Interprocess::String String;
  typedef Interprocess::OptionMap<Segment, String> OptionMap;
  // The client's typed options: bool, int or std::string values by key.
  typedef boost::unordered_map<std::string, boost::any> OptionTable;

  // An empty request with no option map.
  explicit Request(const Segment& segment);

  // Builds the request and its option map from `options`, with the option
  // list of program `kind`. Entries whose keys name no option are skipped. A
  // value of the wrong type, or a segment without room for it, throws
  // std::invalid_argument "Illegal option or option value: <key>" and leaves
  // no option map behind. A `resultName` over 491 characters throws
  // std::invalid_argument; a map name still in use, the library's exception.
  Request(const Segment& segment, const std::string& url, const std::string& resultName,
          const OptionTable& options, ProgramKind kind);

  // The same with an explicit option list.
  template <class... Options>
  Request(const Segment& segment, const std::string& url, const std::string& resultName,
          const OptionTable& options, Option::List<Options...> list);

  // Writes `entry` into `map` under the first option of the list whose key
  // equals the entry's key (case-sensitive), in its text form; `key` and
  // `value` are scratch strings in the segment. Returns false when an option
  // took the entry, true when none did (FillOptionMap skips such an entry and
  // does not read the result). Throws on a value of the wrong type.
  template <class... Options>
  static bool ApplyOptions(Option::List<Options...> list, const OptionTable::value_type& entry,
                           OptionMap& map, String& key, String& value);

  // Points `options` at this process's mapping of the request's option map,
  // or null when there is none.
  void AttachOptions(Segment& segment);

  // Destroys the option map by name; does nothing when `options` is null.
  void Destroy(Segment& segment);

  bool IsEmpty() const { return url.empty() || resultName.empty(); }

  String url;
  String resultName;
  OptionMap* options;

 private:
  static std::string TextOf(bool value) { return value ? "1" : "0"; }
  static std::string TextOf(int value) { return std::to_string(value); }
  static const std::string& TextOf(const std::string& value) { return value; }

  void CreateOptionMap(const Segment& segment);
  void DestroyOptionMap(const Segment& segment);
  template <class... Options>
  void FillOptionMap(const Segment& segment, const OptionTable& table, Option::List<Options...> list);
};

template <class... Options>
Request::Request(const Segment& segment, const std::string& url, const std::string& resultName,
                 const OptionTable& table, Option::List<Options...> list)
    : url(url.c_str(), url.size(), segment.get_segment_manager()),
      resultName(resultName.c_str(), resultName.size(), segment.get_segment_manager()),
      options(nullptr) {
  FillOptionMap(segment, table, list);
}

template <class... Options>
void Request::FillOptionMap(const Segment& segment, const OptionTable& table, Option::List<Options...> list) {
  CreateOptionMap(segment);
  String key(segment.get_segment_manager());
  String value(segment.get_segment_manager());
  for (const OptionTable::value_type& entry : table) {
    try {
      ApplyOptions(list, entry, *options, key, value);
    } catch (...) {
      DestroyOptionMap(segment);
      throw std::invalid_argument("Illegal option or option value: " + entry.first);
    }
  }
}

template <class... Options>
bool Request::ApplyOptions(Option::List<Options...> list, const OptionTable::value_type& entry,
                           OptionMap& map, String& key, String& value) {
  bool unmatched = true;
  Option::ForEach(list, [&](auto option) {
    typedef decltype(option) O;
    if (unmatched && entry.first == O::Key()) {
      unmatched = false;
      const std::string text = TextOf(boost::any_cast<const typename O::Value&>(entry.second));
      key.assign(entry.first.begin(), entry.first.end());
      value.assign(text.begin(), text.end());
      map.insert(typename OptionMap::value_type(key, value));
    }
  });
  return unmatched;
}

}  // namespace Browser
}  // namespace Kuvo

#endif
