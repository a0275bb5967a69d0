// QMyNetworkAccessManager: the network manager of one request handler. It
// watches the reply of the page's main document (the first HEAD, GET or
// POST request, and after each redirect the request for its target, which
// may come before the redirecting reply has finished) and records its HTTP
// status, content type and Last-Modified time once it finishes without a
// redirect; from then on it watches nothing. Requests are never blocked or
// changed, except those the request's block rules name: they get a
// QBlockedReply (the main document too, which BlockedDocument then tells).
// Requests carry no resource type in this engine: an image or style sheet
// is known by its Accept header, the rest by its path's extension. The
// engine owns the replies and deletes them when it likes, so
// the watched one is held through a guard that turns null with it.
//
// It also keeps which of the page's requests are in flight (created and
// neither finished nor deleted), for the request's network_idle wait. Only
// `finished` is connected: a reply's `destroyed` can come while this
// manager is itself being destroyed (its replies are its children), so a
// deleted reply is noticed through its guard instead.
//
// Nothing that would wait for a user is left connected: authentication,
// proxy authentication and SSL errors are answered at once by doing
// nothing (the request then fails the way it would without credentials).
#ifndef KUVO_WEBKIT_QMYNETWORKACCESSMANAGER_H
#define KUVO_WEBKIT_QMYNETWORKACCESSMANAGER_H

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <log4cplus/logger.h>

#include "BlockRules.h"

class QMyNetworkAccessManager : public QNetworkAccessManager {
  Q_OBJECT

 public:
  // Takes over the cache, cookie jar, proxy and proxy factory of `original`.
  QMyNetworkAccessManager(QNetworkAccessManager* original, QObject* parent);

  // The request's block rules for the requests that follow.
  void SetBlockRules(const Kuvo::Browser::BlockRules& rules) { blockRules = rules; }
  const Kuvo::Browser::BlockRules& BlockRules() const { return blockRules; }
  // The main document was blocked (its URL, or empty).
  const QString& BlockedDocument() const { return blockedDocument; }

  // Drops every connection that another object (the page) made to the
  // signals that could open a dialog.
  void SilenceUserPrompts();

  // For how long no request of the page has been in flight; 0 while one
  // is.
  qint64 QuietForMs();

  bool replySeen;
  QString mimeType;
  QString statusText;
  QDateTime lastModified;

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                               QIODevice* outgoingData) override;

 private Q_SLOTS:
  void OnNetworkReplyFinished();

 private:
  // Whether `url` is where the watched reply redirects to; needs a watched
  // reply.
  bool IsRedirectTarget(const QUrl& url) const;
  // Counts `reply` in flight until it finishes or is deleted.
  QNetworkReply* Track(QNetworkReply* reply);
  // Drops `reply` (null: none) and the replies deleted meanwhile.
  void Untrack(const QNetworkReply* reply);

  log4cplus::Logger logger;
  QPointer<QNetworkReply> watchedReply;
  QList<QPointer<QNetworkReply>> inFlight;
  Kuvo::Browser::BlockRules blockRules;
  QString blockedDocument;
  QElapsedTimer sinceActivity;
};

#endif
