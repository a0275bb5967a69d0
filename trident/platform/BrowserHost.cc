#include "BrowserHost.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "ChromiumProcess.h"
#include "CookieStore.h"
#include "DevToolsPipe.h"
#include "MessageLoop.h"
#include "TargetReset.h"
#include "WebBrowser.h"

namespace Kuvo {
namespace Platform {

BrowserHost::BrowserHost() = default;

BrowserHost::~BrowserHost() {
  alive_.reset();
  spares_.clear();
  resets_.clear();
  cookies_.reset();
  pipe_.reset();  // before Chromium: no handler of ours runs past this point
  chromium_.reset();
}

void BrowserHost::SetProxy(const std::string& url) {
  chromiumArguments_ = {
      "--proxy-server=" + url,
      // Chromium sends loopback directly unless this rule removes that
      // implicit exception.
      "--proxy-bypass-list=<-loopback>",
      // WebRTC's UDP would go around a proxy that carries only TCP.
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
  };
}

bool BrowserHost::Init(std::string* error) {
  if (Initialized()) {
    return true;
  }
  try {
    chromium_.reset(new ChromiumProcess(chromiumArguments_));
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
  const std::weak_ptr<bool> alive = alive_;
  control->SetRecycler([this, alive](PageTarget target) {
    if (!alive.expired()) Recycle(std::move(target));
  });
  MakeSpareControls();
  return control;
}

void BrowserHost::Recycle(PageTarget target) {
  DropFailedResets();
  if (pipe_->Gone()) return;
  // Beyond the bound the released page goes rather than a spare: it would
  // need a reset, and a page closed now is often made again a moment later
  // (a new page starts a new renderer process).
  if (resets_.size() + spares_.size() >= kMaxIdlePages) {
    pipe_->Send("Target.closeTarget", {{"targetId", target.targetId}}, "", nullptr);
    return;
  }
  resets_.push_back(std::make_unique<TargetReset>(*pipe_, std::move(target)));
}

// Failed resets and spares are dropped on the way; a reset page comes
// before a spare, so that spares are made only when pages run short.
std::unique_ptr<WebBrowser> BrowserHost::TakeReadySpare() {
  DropFailedResets();
  const auto reset = std::find_if(resets_.begin(), resets_.end(),
                                  [](const std::unique_ptr<TargetReset>& page) { return page->Ready(); });
  if (reset != resets_.end()) {
    std::unique_ptr<WebBrowser> control(new WebBrowser(*pipe_, (*reset)->Take()));
    resets_.erase(reset);
    return control;
  }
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
  while (spares_.size() + resets_.size() < kSpareControls && !pipe_->Gone()) {
    spares_.push_back(WebBrowser::MakeAhead(*pipe_));
  }
}

void BrowserHost::DropFailedResets() {
  resets_.erase(std::remove_if(resets_.begin(), resets_.end(),
                               [](const std::unique_ptr<TargetReset>& reset) { return reset->Failed(); }),
                resets_.end());
}

std::size_t BrowserHost::ReadyPages() const {
  return std::count_if(resets_.begin(), resets_.end(),
                       [](const std::unique_ptr<TargetReset>& reset) { return reset->Ready() && !reset->Failed(); });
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
