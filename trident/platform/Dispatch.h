// Kuvo::Platform::IDispatch: the one late-bound call the platform makes into
// an object of the engine: a browser control asks the object installed at
// its site (WebBrowser::SetAmbientDispatch) for an ambient property by its
// dispatch id, and takes the value when the answer is S_OK.
//
// Implementations are called on the main thread only.
#ifndef KUVO_PLATFORM_DISPATCH_H
#define KUVO_PLATFORM_DISPATCH_H

#include <cstdint>

namespace Kuvo {
namespace Platform {

using HRESULT = std::int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);

// The ambient property holding the download-control flag word (DLCTL_*).
constexpr long DISPID_AMBIENT_DLCONTROL = -5512;

class IDispatch {
 public:
  virtual ~IDispatch() = default;
  // Property get of `dispId`: S_OK with the value in `*result` (a 32-bit
  // integer), or an error code (DISP_E_MEMBERNOTFOUND) leaving it alone.
  virtual HRESULT Invoke(long dispId, long* result) = 0;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
