// CAmbientDispatch: the ambient-property object a frame installs at its
// browser control's site for the `disable` option. It answers the control's
// question for the download-control flag word (DISPID_AMBIENT_DLCONTROL)
// with the word built from the option's words, and knows no other property,
// so the control takes its own defaults for those.
//
// Main thread only (the control asks on the thread that runs it).
#ifndef KUVO_MSHTML_AMBIENTDISPATCH_H
#define KUVO_MSHTML_AMBIENTDISPATCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "Dispatch.h"

class CAmbientDispatch : public Kuvo::Platform::IDispatch {
 public:
  // The flag word before any word applies: silent, UTF-8 URLs, images,
  // videos and background sounds on.
  static constexpr std::uint32_t kStartFlags = 0x40040070;

  // The flag word for the `disable` option's lower-case words: "flash" sets
  // 0x600 (no ActiveX controls run or downloaded), "images" clears 0x10,
  // "sound" clears 0x40, "java" sets 0x100, "javascript" sets 0x80. Other
  // words change nothing; repeats count once.
  static std::uint32_t FlagsFor(const std::vector<std::string>& words);

  Kuvo::Platform::HRESULT Invoke(long dispId, long* result) override;

  std::uint32_t m_downloadFlags = 0;
};

#endif
