#include "Base64.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace Kuvo {
namespace Platform {

std::string Base64Encode(const std::string& bytes) {
  using namespace boost::archive::iterators;
  typedef base64_from_binary<transform_width<std::string::const_iterator, 6, 8>> Encoder;
  std::string text(Encoder(bytes.begin()), Encoder(bytes.end()));
  text.append((3 - bytes.size() % 3) % 3, '=');
  return text;
}

}  // namespace Platform
}  // namespace Kuvo
