#include "Request.h"

namespace Kuvo {
namespace Browser {

Request::Request(const Segment& segment)
    : url(segment.get_segment_manager()), resultName(segment.get_segment_manager()), options(nullptr) {}

Request::Request(const Segment& segment, const std::string& url, const std::string& resultName,
                 const OptionTable& options)
    : Request(segment, url, resultName, options, Option::ProgramOptions()) {}

void Request::CreateOptionMap(const Segment& segment) {
  const std::string name = OptionMap::Name(resultName.c_str());
  options = segment.get_segment_manager()->construct<OptionMap>(name.c_str())(segment);
}

void Request::DestroyOptionMap(const Segment& segment) {
  if (options != nullptr) {
    segment.get_segment_manager()->destroy<OptionMap>(OptionMap::Name(resultName.c_str()).c_str());
    options = nullptr;
  }
}

void Request::AttachOptions(Segment& segment) {
  options = segment.find<OptionMap>(OptionMap::Name(resultName.c_str()).c_str()).first;
}

void Request::Destroy(Segment& segment) { DestroyOptionMap(segment); }

}  // namespace Browser
}  // namespace Kuvo
