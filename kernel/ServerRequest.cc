/*
 * Copies a request out of shared memory into plain strings at construction, so it needs nothing
 * from the segment afterwards.
 */
#include "ServerRequest.h"

namespace Kuvo {
namespace Browser {

namespace {

ServerRequest::Options CopyOptions(const ServerRequest::OptionMap* options) {
  ServerRequest::Options copy;
  if (options != nullptr) {
    for (const auto& entry : *options) {
      // Keys equal up to their first NUL collapse into one entry; the one copied last wins.
      copy[entry.first.c_str()] = entry.second.c_str();
    }
  }
  return copy;
}

}  // namespace

ServerRequest::ServerRequest(const Interprocess::String& url, const Interprocess::String& resultName,
                             const OptionMap* options)
    : url(url.c_str()), resultName(resultName.c_str()), options(CopyOptions(options)) {}

}  // namespace Browser
}  // namespace Kuvo
