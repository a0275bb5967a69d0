// Kuvo::Platform::NetworkActivity: which requests of one page are in
// flight, learnt from the page's Network events: a request counts from
// Network.requestWillBeSent (its redirects keep its id) until
// Network.loadingFinished or Network.loadingFailed.
//
// Main thread only, like the control that feeds it.
#ifndef KUVO_PLATFORM_NETWORKACTIVITY_H
#define KUVO_PLATFORM_NETWORKACTIVITY_H

#include <chrono>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace Kuvo {
namespace Platform {

class NetworkActivity {
 public:
  // Takes any event of the page; only the Network ones above count.
  void OnEvent(const std::string& method, const nlohmann::json& params);
  // For how long no request has been in flight; 0 while one is.
  std::chrono::milliseconds QuietFor() const;

 private:
  std::set<std::string> inFlight_;
  std::chrono::steady_clock::time_point lastChange_ = std::chrono::steady_clock::now();
};

}  // namespace Platform
}  // namespace Kuvo

#endif
