// QBlockedReply: the reply to a request that the request's block rules
// keep from loading. It goes nowhere: it finishes at once, from the event
// loop, with ContentAccessDenied and no data, as a refused request would.
#ifndef KUVO_WEBKIT_QBLOCKEDREPLY_H
#define KUVO_WEBKIT_QBLOCKEDREPLY_H

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

class QBlockedReply : public QNetworkReply {
  Q_OBJECT

 public:
  QBlockedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QObject* parent);

  void abort() override {}
  qint64 bytesAvailable() const override { return 0; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
};

#endif
