/*
 * Builds and tears down a request record in the request segment along with its option map. The map
 * is a separate named object whose name comes from resultName. The filling constructors create the
 * map under that name. A reader in another process reaches it through AttachOptions, and Destroy
 * removes it by the same name.
 */
#include "Request.h"

namespace Kuvo {
namespace Browser {

Request::Request(const Segment& segment)
    : url(segment.get_segment_manager()), resultName(segment.get_segment_manager()), options(nullptr) {}

Request::Request(const Segment& segment, const std::string& url, const std::string& resultName,
                 const OptionTable& table, ProgramKind kind)
    : url(url.c_str(), url.size(), segment.get_segment_manager()),
      resultName(resultName.c_str(), resultName.size(), segment.get_segment_manager()),
      options(nullptr) {
  // MsHtml fills the map from the Trident option list; every other kind uses the WebKit list.
  if (kind == ProgramKind::MsHtml) {
    FillOptionMap(segment, table, Option::TridentOptions());
  } else {
    FillOptionMap(segment, table, Option::WebKitOptions());
  }
}

void Request::CreateOptionMap(const Segment& segment) {
  Interprocess::CheckObjectName(resultName.c_str());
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
