/*
 * Answers the control's download-control question with a flag word built from the `disable` words;
 * every other property is reported missing.
 */
#include "AmbientDispatch.h"

#include <algorithm>

namespace {

bool Has(const std::vector<std::string>& words, const char* word) {
  // Exact, case-sensitive match: "Flash" changes nothing.
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::uint32_t CAmbientDispatch::FlagsFor(const std::vector<std::string>& words) {
  std::uint32_t flags = kStartFlags;
  // Each mask below touches its own bits, so the order of the tests does not matter.
  if (Has(words, "flash")) flags |= 0x600;
  if (Has(words, "images")) flags &= ~std::uint32_t(0x10);
  if (Has(words, "sound")) flags &= ~std::uint32_t(0x40);
  if (Has(words, "java")) flags |= 0x100;
  if (Has(words, "javascript")) flags |= 0x80;
  return flags;
}

Kuvo::Platform::HRESULT CAmbientDispatch::Invoke(long dispId, long* result) {
  if (dispId != Kuvo::Platform::DISPID_AMBIENT_DLCONTROL) {
    return Kuvo::Platform::DISP_E_MEMBERNOTFOUND;
  }
  *result = static_cast<std::int32_t>(m_downloadFlags);
  return Kuvo::Platform::S_OK;
}
