// Kuvo::Client::HostIni: the configuration file a client hands the hosts it
// starts ("-c FILE"). One file serves both host programs: it holds the same
// settings in each program's section.
#ifndef KUVO_CLIENT_HOSTINI_H
#define KUVO_CLIENT_HOSTINI_H

#include <string>

namespace Kuvo {
namespace Client {

struct HostIni {
  std::string logLevel = "WARN";
  std::string logFile;   // empty: the hosts log to their standard output
  std::string viewport;  // "WIDTHxHEIGHT"; empty: the hosts' default
  std::string proxy;     // "socks5://HOST:PORT" for every connection; empty: none

  // Writes the file at `path`; throws std::runtime_error when it cannot.
  void Write(const std::string& path) const;
};

}  // namespace Client
}  // namespace Kuvo

#endif
