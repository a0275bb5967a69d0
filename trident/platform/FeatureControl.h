// Kuvo::Platform::CoInternetSetFeatureEnabled: the process-wide browser
// feature switches. The features a host switches on are what this platform's
// browser does anyway: no navigation sounds (headless), no control or add-on
// installs and no file downloads (downloads are refused), no telnet
// protocol, no input prompts (dialogs are answered at once). So every known
// feature answers S_OK and changes nothing; unknown ones answer E_FAIL.
#ifndef KUVO_PLATFORM_FEATURECONTROL_H
#define KUVO_PLATFORM_FEATURECONTROL_H

#include "Dispatch.h"

namespace Kuvo {
namespace Platform {

enum INTERNETFEATURELIST {
  FEATURE_RESTRICT_ACTIVEXINSTALL = 10,
  FEATURE_RESTRICT_FILEDOWNLOAD = 12,
  FEATURE_ADDON_MANAGEMENT = 13,
  FEATURE_DISABLE_NAVIGATION_SOUNDS = 21,
  FEATURE_DISABLE_TELNET_PROTOCOL = 25,
  FEATURE_BLOCK_INPUT_PROMPTS = 27,
};

constexpr unsigned SET_FEATURE_ON_PROCESS = 0x2;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

inline HRESULT CoInternetSetFeatureEnabled(INTERNETFEATURELIST feature, unsigned flags, bool enable) {
  (void)flags, (void)enable;
  switch (feature) {
    case FEATURE_RESTRICT_ACTIVEXINSTALL:
    case FEATURE_RESTRICT_FILEDOWNLOAD:
    case FEATURE_ADDON_MANAGEMENT:
    case FEATURE_DISABLE_NAVIGATION_SOUNDS:
    case FEATURE_DISABLE_TELNET_PROTOCOL:
    case FEATURE_BLOCK_INPUT_PROMPTS:
      return S_OK;
  }
  return E_FAIL;
}

}  // namespace Platform
}  // namespace Kuvo

#endif
