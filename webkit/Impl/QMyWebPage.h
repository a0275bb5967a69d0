// QMyWebPage: a web page that never waits for a user. Script dialogs are
// answered at once (alert logged, confirm and prompt accepted), file
// choosers choose nothing, console output is dropped, and a long-running
// script is interrupted when the engine asks.
#ifndef KUVO_WEBKIT_QMYWEBPAGE_H
#define KUVO_WEBKIT_QMYWEBPAGE_H

#include <QWebPage>
#include <log4cplus/logger.h>

class QMyWebPage : public QWebPage {
  Q_OBJECT

 public:
  explicit QMyWebPage(QObject* parent);

 public Q_SLOTS:
  bool shouldInterruptJavaScript();

 protected:
  QString chooseFile(QWebFrame* frame, const QString& suggestedFile) override;
  void javaScriptAlert(QWebFrame* frame, const QString& message) override;
  bool javaScriptConfirm(QWebFrame* frame, const QString& message) override;
  bool javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                        QString* result) override;
  void javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceId) override;

 private:
  log4cplus::Logger logger;
};

#endif
