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
  spare_.reset();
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
  return true;
}

std::unique_ptr<WebBrowser> BrowserHost::CreateControl(WebBrowserEvents* events, std::string* error) {
  if (!Initialized() || pipe_->Gone()) {
    if (error != nullptr) *error = Initialized() ? DevToolsPipe::kGoneError : "the control host is not initialised";
    return nullptr;
  }
  std::unique_ptr<WebBrowser> control = std::move(spare_);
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
  const std::weak_ptr<bool> alive = alive_;
  MessageLoop::Current().Post([this, alive] {
    if (!alive.expired()) MakeSpareControl();
  });
  return control;
}

void BrowserHost::MakeSpareControl() {
  if (spare_ || makingSpare_ || pipe_->Gone()) {
    return;
  }
  makingSpare_ = true;
  try {
    spare_.reset(new WebBrowser(*pipe_, nullptr));
  } catch (const std::exception&) {
    // The next CreateControl makes its control itself, and says why not.
  }
  makingSpare_ = false;
}

bool BrowserHost::Gone() const { return pipe_ && pipe_->Gone(); }

bool BrowserHost::InSynchronousCall() const { return pipe_ && pipe_->CallDepth() > 0; }

void BrowserHost::SetGoneHandler(std::function<void()> handler) { goneHandler_ = std::move(handler); }

}  // namespace Platform
}  // namespace Kuvo
