/*
 * Overrides each prompt a page could raise with an immediate answer, so the page never blocks on
 * input.
 */
#include "QMyWebPage.h"

#include <log4cplus/loggingmacros.h>

QMyWebPage::QMyWebPage(QObject* parent)
    : QWebPage(parent), logger(log4cplus::Logger::getInstance("QMyWebPage")) {}

bool QMyWebPage::shouldInterruptJavaScript() { return true; }

QString QMyWebPage::chooseFile(QWebFrame*, const QString&) { return QString(); }

void QMyWebPage::javaScriptAlert(QWebFrame*, const QString& message) {
  LOG4CPLUS_DEBUG(logger, "[alert] " << message.toLatin1().constData());
}

bool QMyWebPage::javaScriptConfirm(QWebFrame*, const QString&) { return true; }

// Accepts without writing to `result`, leaving it untouched.
bool QMyWebPage::javaScriptPrompt(QWebFrame*, const QString&, const QString&, QString*) { return true; }

void QMyWebPage::javaScriptConsoleMessage(const QString&, int, const QString&) {}

QString QMyWebPage::userAgentForUrl(const QUrl& url) const {
  // An empty agent falls back to the engine's own agent for this URL.
  return userAgent.isEmpty() ? QWebPage::userAgentForUrl(url) : userAgent;
}
