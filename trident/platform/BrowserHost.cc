#include "BrowserHost.h"

#include <stdexcept>

#include "ChromiumProcess.h"
#include "CookieStore.h"
#include "DevToolsPipe.h"
#include "MessageLoop.h"
#include "WebBrowser.h"

namespace Kuvo {
namespace Platform {

BrowserHost::BrowserHost() = default;

BrowserHost::~BrowserHost() {
  spares_.clear();
  cookies_.reset();
  pipe_.reset();  // before Chromium: no handler of ours runs past this point
  chromium_.reset();
}

bool BrowserHost::Init(std::string* error) {
  if (Initialized()) {
    return true;
  }
  try {
    chromium_.reset(new ChromiumProcess());
    pipe_.reset(new DevToolsPipe(MessageLoop::Current().Context(), chromium_->ReleaseCommandFd(),
                                 chromium_->ReleaseEventFd()));
  } catch (const std::exception& failure) {
    pipe_.reset();
    chromium_.reset();
    if (error != nullptr) *error = failure.what();
    return false;
  }
  cookies_.reset(new CookieStore(*pipe_));
  pipe_->SetGoneHandler([this] {
    if (goneHandler_) goneHandler_();
  });
  MakeSpareControls();
  return true;
}

std::unique_ptr<WebBrowser> BrowserHost::CreateControl(WebBrowserEvents* events, std::string* error) {
  if (!Initialized() || pipe_->Gone()) {
    if (error != nullptr) *error = Initialized() ? DevToolsPipe::kGoneError : "the control host is not initialised";
    return nullptr;
  }
  std::unique_ptr<WebBrowser> control = TakeReadySpare();
  if (control) {
    control->SetEvents(events);
  } else {
    try {
      control.reset(new WebBrowser(*pipe_, events));
    } catch (const std::exception& failure) {
      if (error != nullptr) *error = failure.what();
      return nullptr;
    }
  }
  MakeSpareControls();
  return control;
}

// Failed spares are dropped on the way; the first ready one is taken.
std::unique_ptr<WebBrowser> BrowserHost::TakeReadySpare() {
  for (auto spare = spares_.begin(); spare != spares_.end();) {
    if ((*spare)->Failed()) {
      spare = spares_.erase(spare);
    } else if ((*spare)->Ready()) {
      std::unique_ptr<WebBrowser> control = std::move(*spare);
      spares_.erase(spare);
      return control;
    } else {
      ++spare;
    }
  }
  return nullptr;
}

void BrowserHost::MakeSpareControls() {
  while (spares_.size() < kSpareControls && !pipe_->Gone()) {
    spares_.push_back(WebBrowser::MakeAhead(*pipe_));
  }
}

bool BrowserHost::Gone() const { return pipe_ && pipe_->Gone(); }

bool BrowserHost::InSynchronousCall() const { return pipe_ && pipe_->CallDepth() > 0; }

void BrowserHost::KillBrowserForExit() {
  if (chromium_) {
    chromium_->KillAndRemoveProfile();
  }
}

void BrowserHost::SetGoneHandler(std::function<void()> handler) { goneHandler_ = std::move(handler); }

}  // namespace Platform
}  // namespace Kuvo
