// QRequestHandler: serves one page request on the main thread. It owns an
// off-screen page and the network manager behind it, applies the request's
// options, loads the URL, follows the page's load signals and answers once
// the page is ready: the page (after the request's waits and then `delay`
// ms: the `script` option, the snapshot or the printed PDF, the regions,
// the document text) or
// a navigation error. Waits that are not met answer an error that names
// them (PageWait).
//
// A main document that the engine would not show but download (sent as an
// attachment, or of a type it cannot show) is answered at once as a
// navigation error without a status.
//
// A page that has not reached 100 % within five minutes is stopped: when its
// main document arrived it is answered as it stands, otherwise as a
// navigation error. Each handler answers once.
// Spawned handlers delete themselves after their answer (Destroy);
// QMainRequestHandler overrides Destroy to stay alive.
#ifndef KUVO_WEBKIT_QREQUESTHANDLER_H
#define KUVO_WEBKIT_QREQUESTHANDLER_H

#include <optional>
#include <string>

#include <QByteArray>
#include <QImage>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <boost/gil/typedefs.hpp>
#include <log4cplus/logger.h>

#include "CaptureArea.h"
#include "Option.h"
#include "PageWait.h"
#include "ServerOptionGetter.h"
#include "ServerRequest.h"
#include "StringHolder.h"
#include "ViewHolder.h"

class QMyNetworkAccessManager;
class QMyWebPage;
class QNetworkReply;
class QTimer;

typedef Kuvo::Browser::StringHolder<QByteArray> QStringHolder;
typedef Kuvo::Browser::ViewHolder<QImage, boost::gil::rgb8c_view_t> QViewHolder;

class QRequestHandler : public QObject {
  Q_OBJECT

 public:
  typedef Kuvo::Browser::ServerOptionGetter<Kuvo::Browser::Option::WebKitOptions> OptionGetter;

  explicit QRequestHandler(QObject* parent);

  void ProcessRequest(const std::string& url, const std::string& resultName,
                      const Kuvo::Browser::ServerRequest::Options& options);
  bool Navigate(const QString& url);

  // Ends the handler after its answer: a spawned handler deletes itself.
  virtual void Destroy();

 protected Q_SLOTS:
  void OnDocumentComplete(bool ok);
  void OnInitialLayoutCompleted();
  void OnUrlChanged(const QUrl& url);
  void OnLoadProgress(int progress);
  void OnTimeOutTimer();
  void OnDelayTimer();
  void OnWaitTimer();
  void OnUnsupportedContent(QNetworkReply* reply);

 protected:
  bool TryPush();
  // Whether the main document's answer arrived with a status that counts
  // as success.
  bool DocumentArrived() const;
  void ScheduleDocumentPush();
  void StartDelay();
  // How the request's waits look at this page.
  Kuvo::Browser::PageWait::Probes WaitProbes();
  bool PushOnDocumentComplete();
  bool PushOnNavigateError();
  // The error answer of a request the host will not serve as asked, with
  // its reason (logged at WARN).
  bool PushRefusal(const std::string& why);
  bool DoPush(const QString& resultName, const QString& url, const QString& third, const QString& content,
              const QViewHolder& image);

  bool GetLastModified(QString& out);
  bool GetMimeType(QString& out);
  bool IsXMLDocument();
  bool GetXML(QString& out);
  bool GetRenderedHTML(QString& out);
  // The request's snapshot; false without one, with `*refused` set when
  // its area could not be taken (the request is then an error).
  bool GetSnapshot(QViewHolder& image, std::string* refused);
  // Prints the page as the request's PDF options say into `image.printed`.
  bool Print(QViewHolder& image, std::string* refused);
  // The area of the page that GetSnapshot paints, for a request that asks
  // for one; nullopt with why in `*refused`.
  std::optional<Kuvo::Browser::CaptureArea::Box> SnapshotArea(std::string* refused);
  // Runs the request's script; its last expression's value as JSON text
  // when the request asks for it (nullopt otherwise, or for none).
  std::optional<std::string> ProcessOptScript();
  // The request's user agent, and its headers and credentials on the main
  // document's request; false, with the option at fault in `*why`, for a
  // value that may not go into a header.
  bool ApplyIdentity(QNetworkRequest& request, std::string* why);
  bool ProcessOptCoordinate();

  QMyWebPage* page;
  QMyNetworkAccessManager* networkManager;
  QString currentUrl;
  QString requestUrl;
  QString resultName;
  bool progressed;
  bool finished;
  bool layoutCompleted;
  bool documentCompleted;
  bool loadSucceeded;
  bool answerStarted;  // the answer is scheduled or sent; nothing answers again
  log4cplus::Logger logger;
  OptionGetter::Record options;
  bool optionsApplied;
  // The request's waits, from its navigation on; checked by waitTimer.
  std::optional<Kuvo::Browser::PageWait> wait;
  // The request's snapshot area and viewport.
  Kuvo::Browser::CaptureArea capture;
  QTimer* waitTimer;
};

#endif
