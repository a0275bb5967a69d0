// The settings of one render_client run, as the command line gives them.
// The defaults below are the members' own; CommandLine::Parse sets the
// tool's (hosts: one per core; jobs: 4 per host).
#ifndef KUVO_CLIENT_TOOL_TOOLOPTIONS_H
#define KUVO_CLIENT_TOOL_TOOLOPTIONS_H

#include <string>
#include <vector>

#include "HostConnection.h"
#include "PolicyProxy.h"
#include "RequestOptions.h"

namespace Kuvo {
namespace Client {

struct ToolOptions {
  std::vector<std::string> urls;  // as the user gave them, in order
  Engine engine = Engine::WebKit;
  std::string hostPath;           // the host program to start
  std::string outFolder = "out";
  std::string resultsFile;        // empty: <outFolder>/results.jsonl; "-": standard output
  std::string outputFile;         // -O: the one URL's image goes exactly here
  std::string imageFormat = "png";  // png, jpeg or bmp
  int quality = -1;               // JPEG quality 0-100; -1: the writer's default
  int viewportWidth = 800;        // the page's layout width, and the snapshot's
  int viewportHeight = 600;       // least height
  bool keepBitmap = false;
  bool quiet = false;
  int verbose = 0;                // 1: hosts log INFO into <outFolder>/hosts.log, 2: DEBUG
  int hosts = 1;
  int jobs = 4;                   // requests in flight, over all hosts
  int timeoutSeconds = 330;       // per page
  int hostMemoryMb = 4096;        // data limit of each host; 0: none
  int retries = 0;                // tries again of a page whose host died
  RequestOptions request;
  PolicyProxy::Settings network;  // everything allowed unless flags say otherwise
  bool help = false;
  bool version = false;
};

}  // namespace Client
}  // namespace Kuvo

#endif
