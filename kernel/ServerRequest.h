// Kuvo::Browser::ServerRequest: the in-process copy of a request taken from
// the request channel. It refers to no shared memory, so it stays valid after
// the request, its option map and the segment are gone.
//
// Immutable after construction; shared through boost::shared_ptr by the serve
// thread, the mediator, the engine's main thread and the response threads,
// which read it without locks.
#ifndef KUVO_KERNEL_SERVERREQUEST_H
#define KUVO_KERNEL_SERVERREQUEST_H

#include <string>

#include <boost/unordered_map.hpp>

#include "OptionMap.h"
#include "SharedMemory.h"

namespace Kuvo {
namespace Browser {

class ServerRequest {
 public:
  typedef boost::unordered_map<std::string, std::string> Options;
  typedef Interprocess::OptionMap<Interprocess::Segment, Interprocess::String> OptionMap;

  // Copies the two strings and every entry of `options` (null: no options)
  // as C strings, that is up to their first NUL character.
  ServerRequest(const Interprocess::String& url, const Interprocess::String& resultName,
                const OptionMap* options);

  const std::string url;
  const std::string resultName;
  const Options options;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
