/*
 * Builds a reply that is finished and failed from the start, reads no data, and announces its
 * error and its end through the event loop.
 */
#include "QBlockedReply.h"

#include <QMetaObject>

QBlockedReply::QBlockedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                             QObject* parent)
    : QNetworkReply(parent) {
  setRequest(request);
  setUrl(request.url());
  setOperation(operation);
  open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  setError(ContentAccessDenied, QStringLiteral("blocked by the request's rules"));
  setFinished(true);
  // The engine connects to the reply after createRequest returns.
  QMetaObject::invokeMethod(this, "errorOccurred", Qt::QueuedConnection,
                            Q_ARG(QNetworkReply::NetworkError, ContentAccessDenied));
  // finished is queued after errorOccurred, so listeners see the error first.
  QMetaObject::invokeMethod(this, "finished", Qt::QueuedConnection);
}
