// Kuvo::Platform::WebBrowserEvents: the events of a WebBrowser, as its host
// window receives them (the WebBrowser header says when each is raised);
// `topLevel` tells the top-level document from inner frames. Every handler
// does nothing unless overridden. Handlers run on the main thread.
#ifndef KUVO_PLATFORM_WEBBROWSEREVENTS_H
#define KUVO_PLATFORM_WEBBROWSEREVENTS_H

#include <string>

namespace Kuvo {
namespace Platform {

class WebBrowserEvents {
 public:
  virtual ~WebBrowserEvents() = default;
  virtual void OnBeforeNavigate2(bool topLevel, const std::string& url, bool* cancel) {
    (void)topLevel, (void)url, (void)cancel;
  }
  virtual void OnNewWindow2(bool* cancel) { (void)cancel; }
  virtual void OnNavigateComplete2(bool topLevel, const std::string& url) { (void)topLevel, (void)url; }
  virtual void OnDocumentComplete(bool topLevel, const std::string& url) { (void)topLevel, (void)url; }
  virtual void OnProgressChange(long progress, long progressMax) { (void)progress, (void)progressMax; }
  virtual void OnNavigateError(bool topLevel, const std::string& url, long statusCode, bool* cancel) {
    (void)topLevel, (void)url, (void)statusCode, (void)cancel;
  }
};

}  // namespace Platform
}  // namespace Kuvo

#endif
