// Kuvo::Platform::GetSystemMetrics: the stand-in screen. Hosts never show
// a window, and create theirs at the configured viewport size rather than
// at the screen's. The screen is 800 x 600, the screen of the off-screen
// platform render_host_webkit runs on, which is also the default viewport
// of both programs.
#ifndef KUVO_PLATFORM_SYSTEMMETRICS_H
#define KUVO_PLATFORM_SYSTEMMETRICS_H

namespace Kuvo {
namespace Platform {

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

// The width (SM_CXSCREEN) or height (SM_CYSCREEN) of the screen; 0 for any
// other index.
inline int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
      return 800;
    case SM_CYSCREEN:
      return 600;
    default:
      return 0;
  }
}

}  // namespace Platform
}  // namespace Kuvo

#endif
