// Kuvo::Server::HttpAnswer: what the server answers to one HTTP request,
// before it is put on the wire.
#ifndef KUVO_SERVER_HTTPANSWER_H
#define KUVO_SERVER_HTTPANSWER_H

#include <string>
#include <utility>
#include <vector>

namespace Kuvo {
namespace Server {

struct HttpAnswer {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields
  std::string outcome;  // as counted at /metrics; empty: follows from the status

  // A JSON body {"error": message, ...} with `status`; `extra` is a JSON
  // object text whose members are added (may be empty).
  static HttpAnswer Error(unsigned status, const std::string& message, const std::string& extra = std::string());
};

}  // namespace Server
}  // namespace Kuvo

#endif
