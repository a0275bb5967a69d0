/*
 * Every request the engine makes passes through createRequest, which either hands back a
 * QBlockedReply or creates the real reply and tracks it. The first HEAD, GET or POST, and each
 * redirect target after it, also becomes `watchedReply`; its finished slot records the main
 * document's headers and sets replySeen. Track and Untrack update the in-flight list and
 * `sinceActivity`, and QuietForMs reads them, so the idle time counts from the last start or
 * removal of a request.
 */
#include "QMyNetworkAccessManager.h"

#include <algorithm>
#include <utility>

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <log4cplus/loggingmacros.h>

#include "Configurator.h"
#include "QBlockedReply.h"

namespace {

// What a request is for, as far as this engine lets it be known.
Kuvo::Browser::BlockRules::Type TypeOf(const QNetworkRequest& request) {
  typedef Kuvo::Browser::BlockRules::Type Type;
  const QByteArray accept = request.rawHeader("Accept");
  if (accept.startsWith("image/")) return Type::Image;
  if (accept.startsWith("text/css")) return Type::Stylesheet;
  const QString path = request.url().path().toLower();
  // The path is already lower-cased, so "/img/Logo.PNG" yields "png" and matches Image.
  const QString extension = path.mid(path.lastIndexOf(QLatin1Char('.')) + 1);
  // A dot only in a directory name, as in "/v1.2/app", is no extension: its index 3 is below the
  // last slash's 5, so the result is Other. With no dot at all, -1 is below any slash.
  if (path.lastIndexOf(QLatin1Char('.')) < path.lastIndexOf(QLatin1Char('/'))) return Type::Other;
  const std::pair<Type, QStringList> extensions[] = {
      {Type::Script, {"js", "mjs"}},
      {Type::Stylesheet, {"css"}},
      {Type::Font, {"woff", "woff2", "ttf", "otf", "eot"}},
      {Type::Image, {"png", "jpg", "jpeg", "gif", "webp", "svg", "ico", "bmp", "avif"}},
      {Type::Media, {"mp4", "webm", "ogv", "ogg", "mp3", "wav", "m4a", "m4v", "mov", "flac", "aac"}},
  };
  for (const auto& entry : extensions) {
    if (entry.second.contains(extension)) return entry.first;
  }
  return Type::Other;
}

}  // namespace

QMyNetworkAccessManager::QMyNetworkAccessManager(QNetworkAccessManager* original, QObject* parent)
    : QNetworkAccessManager(parent),
      replySeen(false),
      logger(log4cplus::Logger::getInstance("QMyNetworkAccessManager")),
      watchedReply(nullptr) {
  setCache(original->cache());
  setCookieJar(original->cookieJar());
  setProxy(original->proxy());
  setProxyFactory(original->proxyFactory());
  // Set on the manager itself: Qt's application-wide proxy is skipped for
  // loopback hosts, which are the first ones the proxy must see.
  const Kuvo::Browser::Configurator* configurator = Kuvo::Browser::Configurator::instance.get();
  // This replaces the proxy copied from `original` just above; with no proxy configured, the
  // original's stays.
  if (configurator != nullptr && !configurator->Proxy().empty()) {
    const QUrl proxy(QString::fromStdString(configurator->Proxy()));
    setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, proxy.host(), static_cast<quint16>(proxy.port())));
  }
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
  // When nothing matched, the timer keeps running, so a call from QuietForMs that finds no deleted
  // reply does not reset the quiet time.
  if (ended == inFlight.end()) return;
  inFlight.erase(ended, inFlight.end());
  sinceActivity.restart();
}

void QMyNetworkAccessManager::SilenceUserPrompts() {
  // Disconnecting a signal with no receiver named drops every connection to it, whoever made it.
  disconnect(SIGNAL(authenticationRequired(QNetworkReply*, QAuthenticator*)));
  disconnect(SIGNAL(proxyAuthenticationRequired(QNetworkProxy, QAuthenticator*)));
  disconnect(SIGNAL(sslErrors(QNetworkReply*, QList<QSslError>)));
}

QNetworkReply* QMyNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                      QIODevice* outgoingData) {
  const bool mainDocument = (operation == HeadOperation || operation == GetOperation || operation == PostOperation) &&
                            !replySeen && !(watchedReply && !IsRedirectTarget(request.url()));
  typedef Kuvo::Browser::BlockRules::Type Type;
  if (!blockRules.Empty() &&
      blockRules.Blocks(request.url().toString().toStdString(), mainDocument ? Type::Document : TypeOf(request))) {
    LOG4CPLUS_DEBUG(logger, "QMyNetworkAccessManager::createRequest => blocked "
                                << request.url().toString().toLatin1().constData());
    // A blocked document gets no watched reply and replySeen stays false, so the next qualifying
    // request is again taken as the main document.
    if (mainDocument) blockedDocument = request.url().toString();
    return new QBlockedReply(operation, request, this);
  }
  if (!mainDocument) {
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
  // A reply without that attribute gives an empty URL, which never matches.
  const QUrl target = watchedReply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
  return !target.isEmpty() && watchedReply->url().resolved(target).adjusted(QUrl::RemoveFragment) ==
                                  url.adjusted(QUrl::RemoveFragment);
}

void QMyNetworkAccessManager::OnNetworkReplyFinished() {
  // Ignores a finish from any reply other than the one watched now, such as one replaced by its
  // redirect target.
  if (!watchedReply || replySeen || sender() != watchedReply) {
    return;
  }
  LOG4CPLUS_DEBUG(logger, "QMyNetworkAccessManager::OnNetworkReplyFinished => "
                              << watchedReply->url().toString().toLatin1().constData());
  const QUrl target = watchedReply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
  // A redirect clears the watch but leaves replySeen false, so the request for its target is taken
  // as the main document next.
  if (!target.isEmpty()) {
    LOG4CPLUS_DEBUG(logger, "QMyNetworkAccessManager::OnNetworkReplyFinished REDIRECT TO => "
                                << target.toString().toLatin1().constData());
    // The engine owns the redirecting reply and deletes it itself.
    watchedReply = nullptr;
    return;
  }
  const QVariant type = watchedReply->header(QNetworkRequest::ContentTypeHeader);
  // Each field keeps its earlier value when the header is missing, since the null check skips the
  // assignment.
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
