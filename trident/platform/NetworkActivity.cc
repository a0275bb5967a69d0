/*
 * Keeps the ids of the page's requests in flight in a set fed by its Network events, and stamps
 * each change so that QuietFor can tell how long the set has stayed empty.
 */
#include "NetworkActivity.h"

namespace Kuvo {
namespace Platform {

void NetworkActivity::OnEvent(const std::string& method, const nlohmann::json& params) {
  const bool starts = method == "Network.requestWillBeSent";
  if (!starts && method != "Network.loadingFinished" && method != "Network.loadingFailed") return;
  const std::string id = params.value("requestId", "");
  // insert answers whether the id was new and erase how many it removed, so a redirect's repeated
  // start or the end of an unknown id leaves the time as it was.
  const bool changed = starts ? inFlight_.insert(id).second : inFlight_.erase(id) > 0;
  if (changed) lastChange_ = std::chrono::steady_clock::now();
}

std::chrono::milliseconds NetworkActivity::QuietFor() const {
  if (!inFlight_.empty()) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastChange_);
}

}  // namespace Platform
}  // namespace Kuvo
