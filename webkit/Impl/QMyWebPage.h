// QMyWebPage: a web page that never waits for a user. Script dialogs are
// answered at once (alert logged, confirm and prompt accepted), file
// choosers choose nothing and console output is dropped. A long-running
// script would be interrupted if the engine asked, but QtWebKit 5.212 never
// calls shouldInterruptJavaScript: a script that never yields is ended by
// the kernel's watchdog (ServerMediator::StartWatchdog). A user agent set
// with SetUserAgent replaces the engine's for every request and script.
#ifndef KUVO_WEBKIT_QMYWEBPAGE_H
#define KUVO_WEBKIT_QMYWEBPAGE_H

#include <QWebPage>
#include <log4cplus/logger.h>

class QMyWebPage : public QWebPage {
  Q_OBJECT

 public:
  explicit QMyWebPage(QObject* parent);

  // Empty: the engine's own.
  void SetUserAgent(const QString& agent) { userAgent = agent; }

 public Q_SLOTS:
  // Answers true; never called by QtWebKit 5.212 (see above).
  bool shouldInterruptJavaScript();

 protected:
  QString chooseFile(QWebFrame* frame, const QString& suggestedFile) override;
  void javaScriptAlert(QWebFrame* frame, const QString& message) override;
  bool javaScriptConfirm(QWebFrame* frame, const QString& message) override;
  bool javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                        QString* result) override;
  void javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceId) override;
  QString userAgentForUrl(const QUrl& url) const override;

 private:
  log4cplus::Logger logger;
  QString userAgent;
};

#endif
