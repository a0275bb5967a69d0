// Test support: a QWebPage with a fixed viewport that loads static HTML and
// evaluates scripts in its main frame. Main thread only; needs a
// QApplication.
#ifndef KUVO_TESTS_WEBPAGEHARNESS_H
#define KUVO_TESTS_WEBPAGEHARNESS_H

#include <ostream>

#include <QSize>
#include <QString>
#include <QVariant>
#include <QWebPage>

namespace Kuvo {
namespace Testing {

class WebPageHarness {
 public:
  static constexpr int kLoadTimeoutMs = 5000;

  explicit WebPageHarness(const QSize& viewport = QSize(400, 300));

  // Loads `html` with base URL http://127.0.0.1/ and waits for loadFinished
  // (at most kLoadTimeoutMs). True when the load finished successfully.
  bool Load(const QString& html);

  // Evaluates `script` in the main frame; an invalid QVariant when it threw.
  QVariant Eval(const QString& script);
  QVariant Eval(const QByteArray& utf8Script) { return Eval(QString::fromUtf8(utf8Script)); }


 private:
  QWebPage page_;
};

}  // namespace Testing
}  // namespace Kuvo

// Lets GoogleTest print QString values as text (found by argument-dependent
// lookup, so it lives in QString's namespace).
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

#endif  // KUVO_TESTS_WEBPAGEHARNESS_H
