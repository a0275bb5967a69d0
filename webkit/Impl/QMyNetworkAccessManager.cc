#include "QMyNetworkAccessManager.h"

#include <algorithm>

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <log4cplus/loggingmacros.h>

QMyNetworkAccessManager::QMyNetworkAccessManager(QNetworkAccessManager* original, QObject* parent)
    : QNetworkAccessManager(parent),
      replySeen(false),
      logger(log4cplus::Logger::getInstance("QMyNetworkAccessManager")),
      watchedReply(nullptr) {
  setCache(original->cache());
  setCookieJar(original->cookieJar());
  setProxy(original->proxy());
  setProxyFactory(original->proxyFactory());
  sinceActivity.start();
}

qint64 QMyNetworkAccessManager::QuietForMs() {
  Untrack(nullptr);
  return inFlight.isEmpty() ? sinceActivity.elapsed() : 0;
}

QNetworkReply* QMyNetworkAccessManager::Track(QNetworkReply* reply) {
  inFlight.append(reply);
  sinceActivity.restart();
  connect(reply, &QNetworkReply::finished, this, [this, reply] { Untrack(reply); });
  return reply;
}

void QMyNetworkAccessManager::Untrack(const QNetworkReply* reply) {
  const auto ended = std::remove_if(inFlight.begin(), inFlight.end(), [reply](const QPointer<QNetworkReply>& held) {
    return held.isNull() || held.data() == reply;
  });
  if (ended == inFlight.end()) return;
  inFlight.erase(ended, inFlight.end());
  sinceActivity.restart();
}

void QMyNetworkAccessManager::SilenceUserPrompts() {
  disconnect(SIGNAL(authenticationRequired(QNetworkReply*, QAuthenticator*)));
  disconnect(SIGNAL(proxyAuthenticationRequired(QNetworkProxy, QAuthenticator*)));
  disconnect(SIGNAL(sslErrors(QNetworkReply*, QList<QSslError>)));
}

QNetworkReply* QMyNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                      QIODevice* outgoingData) {
  const bool mainDocument =
      operation == HeadOperation || operation == GetOperation || operation == PostOperation;
  if (!mainDocument || replySeen || (watchedReply && !IsRedirectTarget(request.url()))) {
    return Track(QNetworkAccessManager::createRequest(operation, request, outgoingData));
  }
  if (watchedReply) {
    // The redirecting reply has not finished yet; it is no longer watched.
    disconnect(watchedReply, SIGNAL(finished()), this, SLOT(OnNetworkReplyFinished()));
  }
  LOG4CPLUS_DEBUG(logger, "QMyNetworkAccessManager::createRequest => "
                              << request.url().toString().toLatin1().constData());
  watchedReply = Track(QNetworkAccessManager::createRequest(operation, request, outgoingData));
  connect(watchedReply, SIGNAL(finished()), this, SLOT(OnNetworkReplyFinished()));
  return watchedReply;
}

// The engine asks for a redirect's target as soon as the redirecting
// reply's headers are in, often before that reply has finished.
bool QMyNetworkAccessManager::IsRedirectTarget(const QUrl& url) const {
  const QUrl target = watchedReply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
  return !target.isEmpty() && watchedReply->url().resolved(target).adjusted(QUrl::RemoveFragment) ==
                                  url.adjusted(QUrl::RemoveFragment);
}

void QMyNetworkAccessManager::OnNetworkReplyFinished() {
  if (!watchedReply || replySeen || sender() != watchedReply) {
    return;
  }
  LOG4CPLUS_DEBUG(logger, "QMyNetworkAccessManager::OnNetworkReplyFinished => "
                              << watchedReply->url().toString().toLatin1().constData());
  const QUrl target = watchedReply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
  if (!target.isEmpty()) {
    LOG4CPLUS_DEBUG(logger, "QMyNetworkAccessManager::OnNetworkReplyFinished REDIRECT TO => "
                                << target.toString().toLatin1().constData());
    // The engine owns the redirecting reply and deletes it itself.
    watchedReply = nullptr;
    return;
  }
  const QVariant type = watchedReply->header(QNetworkRequest::ContentTypeHeader);
  if (type.isValid() && !type.isNull()) {
    mimeType = type.toString();
  }
  const QVariant status = watchedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && !status.isNull()) {
    statusText = status.toString();
  }
  const QVariant modified = watchedReply->header(QNetworkRequest::LastModifiedHeader);
  if (modified.isValid() && !modified.isNull()) {
    lastModified = modified.toDateTime();
  }
  replySeen = true;
  watchedReply = nullptr;  // seen: the engine keeps or deletes it as it likes
}
