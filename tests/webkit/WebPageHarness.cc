/*
 * Sets up a web page for tests and runs scripts in it. The constructor fixes the viewport size and
 * turns off image loading and plugins. Load hands HTML to the main frame and runs a local event
 * loop until loadFinished or the timeout. Eval then runs scripts in that same frame.
 */
#include "WebPageHarness.h"

#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QWebFrame>
#include <QWebSettings>

namespace Kuvo {
namespace Testing {

WebPageHarness::WebPageHarness(const QSize& viewport) {
  page_.setViewportSize(viewport);
  // Pages are static: nothing to fetch, nothing to run on a timer.
  page_.settings()->setAttribute(QWebSettings::AutoLoadImages, false);
  page_.settings()->setAttribute(QWebSettings::PluginsEnabled, false);
}

bool WebPageHarness::Load(const QString& html) {
  bool finished = false;
  bool ok = false;
  QEventLoop loop;
  QTimer timeout;
  timeout.setSingleShot(true);
  QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
  const QMetaObject::Connection done =
      QObject::connect(&page_, &QWebPage::loadFinished, &loop, [&](bool success) {
        finished = true;
        ok = success;
        loop.quit();
      });
  page_.mainFrame()->setHtml(html, QUrl("http://127.0.0.1/"));
  // If loadFinished already fired inside setHtml, the loop is skipped, since nothing else would
  // quit it before the full timeout.
  if (!finished) {
    timeout.start(kLoadTimeoutMs);
    loop.exec();
  }
  // Without this, a later Load on the same page would also fire this call's lambda, whose captured
  // locals no longer exist.
  QObject::disconnect(done);
  return finished && ok;
}

QVariant WebPageHarness::Eval(const QString& script) {
  return page_.mainFrame()->evaluateJavaScript(script);
}

}  // namespace Testing
}  // namespace Kuvo
