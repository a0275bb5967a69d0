// Kuvo::Platform::PageTarget: a page of the process's Chromium as a
// released browser control leaves it: the page and its flattened session,
// and what the control left in it that a new control must not inherit.
#ifndef KUVO_PLATFORM_PAGETARGET_H
#define KUVO_PLATFORM_PAGETARGET_H

#include <set>
#include <string>

namespace Kuvo {
namespace Platform {

constexpr char kBlankUrl[] = "about:blank";

// An http(s) origin: one whose storage and service workers a page leaves.
inline bool IsWebOrigin(const std::string& origin) {
  return origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0;
}

struct PageTarget {
  std::string targetId;
  std::string sessionId;
  // The browser's identifier of the control's new-document script; empty
  // when it has none.
  std::string newDocumentScript;
  // The http(s) origins of every document the control's page committed,
  // frames included: whose service workers go.
  std::set<std::string> origins;
  // The origins whose session storage the page wrote to: each is loaded
  // once more to clear it.
  std::set<std::string> sessionStorageOrigins;
  // The control's last navigation was to about:blank: the reset waits for
  // that document instead of loading one more. `blankLoader` is its loader
  // once the page has committed it (and `blankLoaded` once it has loaded).
  bool leftForBlank = false;
  std::string blankLoader;
  bool blankLoaded = false;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
