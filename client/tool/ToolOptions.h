// The settings of one render_client run, as the command line gives them.
#ifndef KUVO_CLIENT_TOOL_TOOLOPTIONS_H
#define KUVO_CLIENT_TOOL_TOOLOPTIONS_H

#include <string>
#include <vector>

#include "HostConnection.h"
#include "RequestOptions.h"

namespace Kuvo {
namespace Client {

struct ToolOptions {
  std::vector<std::string> urls;  // as the user gave them, in order
  Engine engine = Engine::WebKit;
  std::string hostPath;           // the host program to start
  std::string outFolder = "out";
  bool keepBitmap = false;
  bool quiet = false;
  int hosts = 1;
  int jobs = 4;                   // requests in flight, over all hosts
  int timeoutSeconds = 330;       // per page
  int hostMemoryMb = 4096;        // data limit of each host; 0: none
  RequestOptions request;
  bool help = false;
};

}  // namespace Client
}  // namespace Kuvo

#endif
