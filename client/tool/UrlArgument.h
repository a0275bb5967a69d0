// Kuvo::Client::UrlArgument: what a URL argument of render_client names,
// and the URL a host is to load for it.
//
//  - An existing regular file, named as a path, is a local file, even when
//    its name could be read as a URL ("a:b.html").
//  - Schemes are matched without regard to case and written lower-case:
//    http and https (Web), about (About), file (LocalFile, when it names an
//    existing regular file on this machine).
//  - Text without a scheme whose start is a host name ("example.org/page",
//    "localhost:8080/", "10.0.0.1") is taken as http://, as curl does. A
//    name that ends in a document extension (".html", ".xml", ...) is taken
//    for a missing file instead, so a mistyped file name is reported as
//    such.
//  - Anything else is Invalid.
#ifndef KUVO_CLIENT_TOOL_URLARGUMENT_H
#define KUVO_CLIENT_TOOL_URLARGUMENT_H

#include <string>

namespace Kuvo {
namespace Client {

class UrlArgument {
 public:
  enum class Kind { Web, About, LocalFile, Invalid };

  static UrlArgument Parse(const std::string& text);

  Kind kind() const { return kind_; }
  // Web and About: the URL to load. LocalFile: the file's path.
  const std::string& target() const { return target_; }

 private:
  UrlArgument(Kind kind, std::string target) : kind_(kind), target_(std::move(target)) {}

  Kind kind_;
  std::string target_;
};

}  // namespace Client
}  // namespace Kuvo

#endif
