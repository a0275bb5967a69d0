/*
 * Serves one page request from start to answer. ProcessRequest stores the URL and options, then
 * Navigate checks the capture area, block rules, PDF options and identity, refusing before any
 * load, sets up the page and starts the load with a time-out. The page's load signals set the
 * progress flags and currentUrl, and TryPush decides between answering the page (through the
 * request's waits and delay) and an error. Every answer goes through DoPush, which sends it and
 * ends the handler; answerStarted keeps any later signal or timer from answering a second time.
 */
#include "QRequestHandler.h"

#include <algorithm>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QSize>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebSettings>
#include <log4cplus/loggingmacros.h>

#include "AnswerDetails.h"
#include "Configurator.h"
#include "Constants.h"
#include "PageScripts.h"
#include "PdfSettings.h"
#include "QMyNetworkAccessManager.h"
#include "QMyWebPage.h"
#include "QPdfPrinter.h"
#include "ServerMediator.h"

using Kuvo::Browser::Option::Get;
namespace Option = Kuvo::Browser::Option;

namespace {

// The handler's "no page" marker: currentUrl starts at it and returns to it after an answer, and
// Navigate, OnLoadProgress and TryPush read it as nothing loaded yet.
const QString kBlank = QStringLiteral("about:blank");

// HTTP status codes that count as navigation errors; every other code,
// other 4xx and 5xx codes included, counts as success.
const int INVALID_HTTP_STATUS_CODE_TABLE[] = {400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411,
                                              412, 413, 414, 415, 449, 500, 501, 502, 503, 504, 505};

// Linear search of the table: 404 is found and counts as an error, while 200 or 302 are not found
// and count as success.
bool IsInvalidStatus(int status) {
  return std::find(std::begin(INVALID_HTTP_STATUS_CODE_TABLE), std::end(INVALID_HTTP_STATUS_CODE_TABLE),
                   status) != std::end(INVALID_HTTP_STATUS_CODE_TABLE);
}

// JavaScript's truthiness of a value as the engine hands it over: undefined,
// null and what threw arrive invalid or null.
bool Truthy(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return false;
  // So 0, NaN and "" are falsy, but the string "0" is truthy because it is not empty, and lists,
  // maps and objects fall to the default and are truthy.
  switch (value.type()) {
    case QVariant::Bool:
      return value.toBool();
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
    case QVariant::Double: {
      const double number = value.toDouble();
      return number == number && number != 0;  // NaN is falsy
    }
    case QVariant::String:
      return !value.toString().isEmpty();
    default:
      return true;
  }
}

// The text's UTF-8 bytes in a newly allocated array, wrapped for the mediator's answer fields.
QStringHolder Holder(const QString& text) { return QStringHolder(new QByteArray(text.toUtf8())); }

// The pointer lives only as long as `storage` is neither destroyed nor reassigned, which is why
// each log line keeps one buffer per string (a, b). Characters outside Latin-1 do not survive the
// conversion.
const char* Latin1(const QString& text, QByteArray& storage) {
  storage = text.toLatin1();
  return storage.constData();
}

// The configured viewport: the width pages are laid out at and the least
// size of their snapshots (the snapshot grows to the document's size).
QSize ConfiguredViewport() {
  // Without a Configurator instance, a default-constructed ViewportSize is used.
  const Kuvo::Browser::ViewportSize size =
      Kuvo::Browser::Configurator::instance ? Kuvo::Browser::Configurator::instance->Viewport()
                                            : Kuvo::Browser::ViewportSize();
  return QSize(size.width, size.height);
}

}  // namespace

// Every flag starts false and currentUrl starts blank, so no signal can pass TryPush before a load
// begins.
QRequestHandler::QRequestHandler(QObject* parent)
    : QObject(parent),
      page(nullptr),
      networkManager(nullptr),
      currentUrl(kBlank),
      progressed(false),
      finished(false),
      layoutCompleted(false),
      documentCompleted(false),
      loadSucceeded(false),
      answerStarted(false),
      logger(log4cplus::Logger::getInstance("QRequestHandler")),
      optionsApplied(false),
      waitTimer(new QTimer(this)) {
  OptionGetter::InitValue(options);
  // The wait timer is only armed here; OnWaitTimer starts it, and only while a wait is still
  // pending.
  waitTimer->setInterval(Kuvo::Browser::PageWait::kPollMs);
  connect(waitTimer, SIGNAL(timeout()), this, SLOT(OnWaitTimer()));
  page = new QMyWebPage(this);
  // Downloads come to this handler instead of ending in the engine's error
  // page, which would be answered as the document.
  page->setForwardUnsupportedContent(true);
  connect(page, SIGNAL(unsupportedContent(QNetworkReply*)), this, SLOT(OnUnsupportedContent(QNetworkReply*)));
  // The wrapping manager replaces the page's own before any load, so that the main document's
  // reply (replySeen, statusText, mimeType, lastModified) passes through it.
  networkManager = new QMyNetworkAccessManager(page->networkAccessManager(), this);
  page->setNetworkAccessManager(networkManager);
  networkManager->SilenceUserPrompts();
}

// The URL and name are read as Latin-1, so each byte of a UTF-8 URL becomes one character.
void QRequestHandler::ProcessRequest(const std::string& url, const std::string& resultName,
                                     const Kuvo::Browser::ServerRequest::Options& requestOptions) {
  requestUrl = QString::fromLatin1(url.c_str());
  this->resultName = QString::fromLatin1(resultName.c_str());
  QByteArray a, b;
  LOG4CPLUS_INFO(logger, "RequestHandler::ProcessRequest => " << Latin1(requestUrl, a) << " ("
                                                              << Latin1(this->resultName, b) << ")");
  // Options are read and optionsApplied set before Navigate, because Navigate applies options only
  // once optionsApplied is true. The waits take their start time from this moment.
  OptionGetter::GetOption(options, requestOptions);
  optionsApplied = true;
  wait = Kuvo::Browser::PageWait::Of(options, Kuvo::Browser::PageWait::Clock::now());
  Navigate(requestUrl);
}

// Returns the result of the answer when the request is refused before loading, and true once a
// load has started.
bool QRequestHandler::Navigate(const QString& url) {
  QByteArray text;
  LOG4CPLUS_DEBUG(logger, "Navigate " << Latin1(url, text));
  const QUrl target(url);
  if (!target.isValid()) {
    // The engine would load an empty page in its place.
    LOG4CPLUS_WARN(logger, "Navigate => invalid URL: " << Latin1(url, text));
    // The answer names the URL as given, and answerStarted blocks any later signal from answering
    // again.
    currentUrl = url;
    answerStarted = true;
    return PushOnNavigateError();
  }
  QNetworkRequest request;
  request.setUrl(target);
  // The main document always comes from the site, never from the engine's
  // memory cache, so that its status, type and Last-Modified are a fresh
  // answer's and reach the network manager. (The engine takes no cache
  // policy from the request for a standard load.)
  QWebSettings::clearMemoryCaches();

  QWebFrame* frame = page->mainFrame();
  connect(page, SIGNAL(loadProgress(int)), this, SLOT(OnLoadProgress(int)));
  connect(page, SIGNAL(loadFinished(bool)), this, SLOT(OnDocumentComplete(bool)));
  connect(frame, SIGNAL(initialLayoutCompleted()), this, SLOT(OnInitialLayoutCompleted()));
  connect(frame, SIGNAL(urlChanged(QUrl)), this, SLOT(OnUrlChanged(QUrl)));
  frame->evaluateJavaScript(QString());
  frame->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOff);
  frame->setScrollBarPolicy(Qt::Vertical, Qt::ScrollBarAlwaysOff);
  // Navigating to about:blank, or before ProcessRequest, skips every option check and setting. The
  // capture area then stays default, and the configured viewport is used.
  const bool apply = optionsApplied && url != kBlank;
  std::string why;
  // The capture area, block rules and PDF options are all checked before any load, so a refused
  // request never touches the network.
  if (apply && !Kuvo::Browser::CaptureArea::Of(options, &capture, &why)) {
    currentUrl = url;
    answerStarted = true;
    return PushRefusal(why);
  }
  Kuvo::Browser::BlockRules rules;
  if (apply && !Kuvo::Browser::BlockRules::Of(options, &rules, &why)) {
    currentUrl = url;
    answerStarted = true;
    return PushRefusal(why);
  }
  if (apply && !QPdfPrinter::Accepts(options, &why)) {
    currentUrl = url;
    answerStarted = true;
    return PushRefusal(why);
  }
  // When the options are not applied, the block rules stay default-constructed.
  networkManager->SetBlockRules(rules);
  // A viewport given in the capture options takes the place of the configured one.
  const auto viewport = capture.Viewport();
  page->setViewportSize(viewport ? QSize(viewport->width, viewport->height) : ConfiguredViewport());

  if (apply && !ApplyIdentity(request, &why)) {
    currentUrl = url;
    answerStarted = true;
    return PushRefusal(why);
  }
  const std::string& disable = Get<Option::Disable>(options);
  if (apply && !disable.empty()) {
    std::vector<std::string> words;
    // A `disable` value that does not parse leaves every setting as it is.
    if (Option::Disable::Parse(disable, words)) {
      // Only these four words switch anything off; any other word is ignored.
      const std::pair<const char*, QWebSettings::WebAttribute> switches[] = {
          {"flash", QWebSettings::PluginsEnabled},
          {"images", QWebSettings::AutoLoadImages},
          {"java", QWebSettings::JavaEnabled},
          {"javascript", QWebSettings::JavascriptEnabled}};
      for (const auto& entry : switches) {
        if (std::find(words.begin(), words.end(), entry.first) != words.end()) {
          page->settings()->setAttribute(entry.second, false);
        }
      }
    }
  }

  const std::string& cookie = Get<Option::Cookie>(options);
  if (apply && !cookie.empty()) {
    // The cookies go into a fresh jar that replaces the page's own. They are set for the request's
    // URL, not for `url`.
    QNetworkCookieJar* jar = new QNetworkCookieJar(this);
    page->networkAccessManager()->setCookieJar(jar);
    // Each ';' becomes a line break so that each pair parses as its own cookie: "a=1;b=2" becomes
    // "a=1\nb=2", which gives two cookies.
    const QString lines = QString::fromLatin1(cookie.c_str()).replace(QLatin1Char(';'), QLatin1Char('\n'));
    jar->setCookiesFromUrl(QNetworkCookie::parseCookies(lines.toUtf8()), QUrl(requestUrl));
  }

  const std::string& post = Get<Option::Post>(options);
  if (apply && !post.empty()) {
    LOG4CPLUS_INFO(logger, "POST => " << post);
    frame->load(request, QNetworkAccessManager::PostOperation, QString::fromUtf8(post.c_str()).toUtf8());
  } else {
    frame->load(request, QNetworkAccessManager::GetOperation, QByteArray());
  }

  // Only a real URL gets the navigation time-out; a blank load is never timed out.
  if (url != kBlank) {
    QTimer::singleShot(Kuvo::Browser::kNavigationTimeoutMs, this, SLOT(OnTimeOutTimer()));
  }
  return true;
}

void QRequestHandler::Destroy() {
  QByteArray text;
  LOG4CPLUS_DEBUG(logger, "DestroyWindow for " << Latin1(requestUrl, text));
  deleteLater();
}

// Follows redirects, so that an answer names where the page ended.
void QRequestHandler::OnUrlChanged(const QUrl& url) {
  QByteArray text;
  LOG4CPLUS_DEBUG(logger, "OnUrlChanged => " << Latin1(url.toString(), text));
  currentUrl = url.toString();
}

void QRequestHandler::OnLoadProgress(int progress) {
  QWebFrame* frame = page->mainFrame();
  const QString requested = frame->requestedUrl().toString();
  QByteArray text;
  LOG4CPLUS_DEBUG(logger, "OnProgressChange for " << Latin1(requested, text) << " (Progress => " << progress
                                                  << ")");
  // Only the final progress counts; every lower value is logged and ignored.
  if (progress != 100) {
    return;
  }
  // When the frame ended somewhere other than the requested URL, currentUrl is set back to the
  // requested one, so the check below can pass.
  if (requested != frame->url().toString()) {
    currentUrl = requested;
  }
  // The flag is set only when currentUrl is the requested URL and is not blank, unless blank
  // itself was requested.
  if (currentUrl == requested && (currentUrl != kBlank || requestUrl == kBlank)) {
    progressed = true;
  }
}

// One of the two events TryPush waits for; the other is OnDocumentComplete.
void QRequestHandler::OnInitialLayoutCompleted() {
  layoutCompleted = true;
  TryPush();
}

void QRequestHandler::OnDocumentComplete(bool ok) {
  loadSucceeded = ok;
  // The frame's URL is where the page ended, after redirects; the requested
  // URL is where it started, and stands in only when the load left none.
  const QUrl finalUrl = page->mainFrame()->url();
  currentUrl = finalUrl.isEmpty() ? page->mainFrame()->requestedUrl().toString() : finalUrl.toString();
  documentCompleted = true;
  QByteArray text;
  LOG4CPLUS_DEBUG(logger, "OnDocumentComplete for " << Latin1(currentUrl, text) << " (progressed => "
                                                    << (progressed ? 1 : 0) << ")");
  TryPush();
}

void QRequestHandler::OnTimeOutTimer() {
  LOG4CPLUS_DEBUG(logger, "OnTimeOutTimer");
  // A request that has already been answered ignores the time-out.
  if (answerStarted) {
    return;
  }
  // Past 100 % the load counts as ended but failed, and TryPush decides the answer.
  if (progressed) {
    OnDocumentComplete(false);
    return;
  }
  QByteArray text;
  LOG4CPLUS_INFO(logger, Latin1(requestUrl, text) << " TIMEOUT");
  // Unanswered, the request would hold its client until the client's own
  // time-out and keep the host from ever ending itself. The load is stopped
  // without its signals reaching this handler.
  page->disconnect(this);
  // Both the page and its frame are disconnected, so the Stop below cannot send loadFinished or
  // progress back into this handler.
  page->mainFrame()->disconnect(this);
  page->triggerAction(QWebPage::Stop);
  if (DocumentArrived()) {
    // What never finished is a sub-resource: the page is answered as it
    // stands.
    const QUrl finalUrl = page->mainFrame()->url();
    currentUrl = finalUrl.isEmpty() ? requestUrl : finalUrl.toString();
    LOG4CPLUS_INFO(logger, "Load cut after the time-out, answering the page as it stands: "
                               << Latin1(currentUrl, text));
    answerStarted = true;
    PushOnDocumentComplete();
    return;
  }
  // The document never arrived, so the answer is the navigation error, with whatever status the
  // manager holds.
  if (currentUrl == kBlank) {
    currentUrl = requestUrl;  // nothing arrived: the answer names the request
  }
  answerStarted = true;
  PushOnNavigateError();
}

// Fires once the `delay` after the waits has passed, and answers the page as it then stands.
void QRequestHandler::OnDelayTimer() { PushOnDocumentComplete(); }

bool QRequestHandler::ApplyIdentity(QNetworkRequest& request, std::string* why) {
  const std::string& agent = Get<Option::UserAgent>(options);
  const std::string& auth = Get<Option::Auth>(options);
  std::vector<std::pair<std::string, std::string>> headers;
  // CheckIdentity checks the values and fills `headers`; on refusal nothing is set on the page or
  // the request.
  if (!Option::CheckIdentity(auth, Get<Option::Headers>(options), agent, headers, why)) return false;
  page->SetUserAgent(QString::fromUtf8(agent.c_str()));
  if (!auth.empty()) {
    // The credentials are Base64-encoded as given: "user:pass" gives "Basic dXNlcjpwYXNz".
    request.setRawHeader("Authorization", "Basic " + QByteArray::fromStdString(auth).toBase64());
  }
  for (const auto& header : headers) {
    request.setRawHeader(QByteArray::fromStdString(header.first), QByteArray::fromStdString(header.second));
  }
  return true;
}

void QRequestHandler::OnUnsupportedContent(QNetworkReply* reply) {
  // The engine hands the download's reply over; nothing here reads it.
  const bool mainDocument = reply->request().originatingObject() == page->mainFrame();
  const QString url = reply->url().toString();
  const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
  reply->abort();
  reply->deleteLater();
  QByteArray a, b;
  if (!mainDocument || answerStarted) {
    // A frame's download inside the page is dropped; the page goes on.
    LOG4CPLUS_DEBUG(logger, "Download dropped: " << Latin1(url, a));
    return;
  }
  // Nothing will be shown: the engine ends the load with its own error
  // page, which must not be answered as the document.
  LOG4CPLUS_WARN(logger, "The document is a download (" << Latin1(type, b)
                                                        << "), answering a navigation error: " << Latin1(url, a));
  currentUrl = url;
  answerStarted = true;
  // An empty third field makes this a navigation error without a status.
  DoPush(resultName, currentUrl, QString(), QString(), QViewHolder());
}

bool QRequestHandler::TryPush() {
  // Ready means either both layout and load ended on a non-blank URL, or progress reached 100 % on
  // the requested URL.
  const bool ready = (layoutCompleted && documentCompleted && currentUrl != kBlank) || progressed;
  if (!ready || answerStarted) {
    return false;
  }
  // For example, a main document answered with 200 is scheduled, while one answered with 404 falls
  // through below to the navigation error, whose third field is "404".
  if (DocumentArrived()) {
    ScheduleDocumentPush();
    return true;
  }
  QByteArray text;
  if (!networkManager->replySeen) {
    // OnDocumentComplete calls TryPush again, and the load's outcome decides then.
    if (!documentCompleted) {
      return false;  // the end of the load decides
    }
    if (loadSucceeded) {
      // The page loaded without a network answer (a data: URL, or a
      // document the engine served itself): a page without status.
      LOG4CPLUS_WARN(logger, "Loaded without a network reply, answering the page: " << Latin1(currentUrl, text));
      ScheduleDocumentPush();
      return true;
    }
  }
  answerStarted = true;
  // A main document that the block rules stopped is answered as a refusal with the rule's reason,
  // not as a plain navigation error.
  if (!networkManager->BlockedDocument().isEmpty()) {
    return PushRefusal(networkManager->BlockRules().BlockedReason(networkManager->BlockedDocument().toStdString()));
  }
  LOG4CPLUS_DEBUG(logger, "OnNavigateError for " << Latin1(currentUrl, text));
  return PushOnNavigateError();
}

bool QRequestHandler::DocumentArrived() const {
  bool isNumber = false;
  // The status is parsed in base 10; an empty or non-numeric status text never counts as arrived.
  const int status = networkManager->statusText.toInt(&isNumber, 10);
  return networkManager->replySeen && isNumber && !IsInvalidStatus(status);
}

void QRequestHandler::ScheduleDocumentPush() {
  // Set before any waiting, so that the time-out, later load signals and downloads cannot answer
  // while the waits or the delay run.
  answerStarted = true;
  if (wait && wait->Any()) {
    OnWaitTimer();  // a page that is already there is answered without a tick
    return;
  }
  StartDelay();
}

void QRequestHandler::StartDelay() {
  // A negative delay would never fire; it means "at once".
  QTimer::singleShot(std::max(0, Get<Option::Delay>(options)), this, SLOT(OnDelayTimer()));
}

void QRequestHandler::OnWaitTimer() {
  typedef Kuvo::Browser::PageWait PageWait;
  // Waiting arms the repeating timer once; Met goes on to the delay; Invalid answers a refusal.
  // Any other state answers an error whose third field is the wait's unmet status text, with no
  // content or image.
  const PageWait::State state = wait->Poll(WaitProbes());
  if (state == PageWait::State::Waiting) {
    if (!waitTimer->isActive()) waitTimer->start();
    return;
  }
  waitTimer->stop();
  if (state == PageWait::State::Met) {
    StartDelay();
    return;
  }
  if (state == PageWait::State::Invalid) {
    PushRefusal(wait->Reason());
    return;
  }
  QByteArray text;
  LOG4CPLUS_WARN(logger, "QRequestHandler::OnWaitTimer => " << wait->Reason() << ": " << Latin1(currentUrl, text));
  DoPush(resultName, currentUrl, QString::fromStdString(wait->UnmetStatusText()), QString(), QViewHolder());
}

Kuvo::Browser::PageWait::Probes QRequestHandler::WaitProbes() {
  typedef Kuvo::Browser::PageWait::Probe Probe;
  QWebFrame* frame = page->mainFrame();
  Kuvo::Browser::PageWait::Probes probes;
  // The first match counts, and it meets the wait only once its box has width or height; an
  // element that exists but is 0 by 0 is not yet met.
  probes.selector = [frame](const std::string& selector) {
    const QString css = QString::fromStdString(selector);
    const QWebElement element = frame->findFirstElement(css);
    if (element.isNull()) {
      // The engine answers no element for a selector it cannot parse too.
      const QString quoted = QString::fromUtf8(QJsonDocument(QJsonArray{css}).toJson(QJsonDocument::Compact));
      const QVariant valid = frame->evaluateJavaScript(
          "(function (s) { try { document.createDocumentFragment().querySelector(s); return true; }"
          " catch (e) { return false; } })(" + quoted + "[0]);");
      // Only a script answer of false marks the selector invalid; any other answer leaves the
      // probe waiting.
      return valid.type() == QVariant::Bool && !valid.toBool() ? Probe::Invalid : Probe::NotYet;
    }
    const QRect box = element.geometry();
    return box.width() > 0 || box.height() > 0 ? Probe::Met : Probe::NotYet;
  };
  probes.expression = [frame](const std::string& expression) {
    return Truthy(frame->evaluateJavaScript(QString::fromStdString(expression))) ? Probe::Met : Probe::NotYet;
  };
  QMyNetworkAccessManager* network = networkManager;
  // The network manager's quiet time feeds the wait's quiet-period check.
  probes.quietMs = [network] { return static_cast<long long>(network->QuietForMs()); };
  return probes;
}

bool QRequestHandler::PushOnDocumentComplete() {
  QString lastModified;
  GetLastModified(lastModified);

  bool isXml = false;
  QString mimeType;
  if (GetMimeType(mimeType)) {
    const bool xmlType = mimeType.contains(QLatin1String("xhtml"), Qt::CaseInsensitive) ||
                         mimeType.contains(QLatin1String("/xml"), Qt::CaseInsensitive) ||
                         mimeType.contains(QLatin1String("+xml"), Qt::CaseInsensitive);
    // A page counts as XML only when its type names xhtml, /xml or +xml and its DOM is an XML
    // document rather than HTML.
    isXml = xmlType && IsXMLDocument();
  }
  std::optional<std::string> scriptValue;
  // The script runs before the snapshot or print, so that what it changes on the page is in the
  // image. An XML page never runs it.
  if (!isXml && !Get<Option::Script>(options).empty()) {
    scriptValue = ProcessOptScript();
  }
  if (Get<Option::ReportStatus>(options) || Get<Option::ScriptResult>(options)) {
    // The status is 0 when no network reply was seen; the encoded details are appended to the
    // Last-Modified field.
    const int status = networkManager->replySeen ? networkManager->statusText.toInt() : 0;
    lastModified += QString::fromStdString(Kuvo::Browser::AnswerDetails::Encode(
        Get<Option::ReportStatus>(options), status, Get<Option::ScriptResult>(options), scriptValue));
  }
  QViewHolder image;
  std::string refused;
  // PDF takes precedence over the snapshot when both are asked for.
  if (Get<Option::Pdf>(options)) {
    Print(image, &refused);  // whatever the engine shows, XML included
  } else if (!isXml && Get<Option::Snapshot>(options)) {
    GetSnapshot(image, &refused);
  }
  // A refused area or print turns the whole answer into a refusal. A snapshot that failed without
  // a reason is simply left out.
  if (!refused.empty()) return PushRefusal(refused);
  QByteArray a, b;
  // The coordinate script runs after the image and before the text is read, so what it changes
  // shows in the content but not in the image.
  if (Get<Option::Coordinate>(options)) {
    ProcessOptCoordinate();
  }
  QString content;
  if (isXml) {
    GetXML(content);
  } else {
    GetRenderedHTML(content);
  }
  LOG4CPLUS_INFO(logger, "RequestHandler::PushOnDocumentComplete => " << Latin1(currentUrl, a) << " ("
                                                                      << Latin1(resultName, b) << ")");
  return DoPush(resultName, currentUrl, lastModified, content, image);
}

bool QRequestHandler::PushRefusal(const std::string& why) {
  QByteArray text;
  LOG4CPLUS_WARN(logger, "RequestHandler => option " << why << ": " << Latin1(currentUrl, text));
  // The third field carries the reason behind the prefix, with no content or image.
  return DoPush(resultName, currentUrl, QString::fromStdString(Kuvo::Browser::kReasonPrefix + why), QString(),
                QViewHolder());
}

bool QRequestHandler::PushOnNavigateError() {
  // The third field is the manager's status text, for example "404", or empty when no reply came.
  return DoPush(resultName, currentUrl, networkManager->statusText, QString(), QViewHolder());
}

bool QRequestHandler::DoPush(const QString& name, const QString& url, const QString& third,
                             const QString& content, const QViewHolder& image) {
  // Whatever the mediator throws, the handler is still destroyed; the answer then counts as failed
  // and `finished` stays false.
  try {
    Kuvo::Browser::ServerMediator::instance->SendResponse(Holder(name), Holder(url), Holder(third),
                                                          Holder(content), image);
    // currentUrl goes back to blank once the answer is out.
    currentUrl = kBlank;
    finished = true;
    Destroy();
    return true;
  } catch (...) {
    Destroy();
    return false;
  }
}

// False, with `out` untouched, when no reply was seen. The header's date is written as
// month/day/year hours:minutes:seconds, and document.lastModified stands in when the header is
// missing.
bool QRequestHandler::GetLastModified(QString& out) {
  if (!networkManager->replySeen) {
    return false;
  }
  if (networkManager->lastModified.isValid()) {
    out = networkManager->lastModified.toString(QStringLiteral("MM/dd/yyyy hh:mm:ss"));
  }
  if (!out.isEmpty()) {
    return true;
  }
  const QVariant value = page->mainFrame()->evaluateJavaScript(QStringLiteral("document.lastModified;"));
  if (!value.isValid()) {
    return false;
  }
  out = value.toString();
  return true;
}

bool QRequestHandler::GetMimeType(QString& out) {
  // Without a reply there is no type, so PushOnDocumentComplete never treats such a page as XML.
  if (!networkManager->replySeen) {
    return false;
  }
  out = networkManager->mimeType;
  return true;
}

bool QRequestHandler::IsXMLDocument() {
  // An html root decides the question at once, without running any script.
  if (page->mainFrame()->documentElement().tagName().toLower() == QLatin1String("html")) {
    return false;
  }
  const QVariant value = page->mainFrame()->evaluateJavaScript(
      QStringLiteral("(document instanceof XMLDocument) && !(document instanceof HTMLDocument);"));
  return value.isValid() && value.toBool();
}

bool QRequestHandler::GetXML(QString& out) {
  const QVariant value = page->mainFrame()->evaluateJavaScript(
      QStringLiteral("new XMLSerializer().serializeToString(    document.documentElement);"));
  if (!value.isValid()) {
    return false;
  }
  out = value.toString();
  return true;
}

bool QRequestHandler::GetRenderedHTML(QString& out) {
  // Without `vorn` the page's HTML comes straight from the frame; with it, a script builds it. A
  // script value that is not valid leaves the content empty.
  if (!Get<Option::Vorn>(options)) {
    out = page->mainFrame()->toHtml();
    return true;
  }
  const QVariant value =
      page->mainFrame()->evaluateJavaScript(QString::fromUtf8(Kuvo::Browser::SCRIPT_GET_HTML));
  if (!value.isValid()) {
    return false;
  }
  out = value.toString();
  return true;
}

bool QRequestHandler::GetSnapshot(QViewHolder& image, std::string* refused) {
  QWebFrame* frame = page->mainFrame();
  QRect area(QPoint(0, 0), frame->contentsSize());
  int scale = 1;
  // For a whole page the viewport grows to the content first, so that all of it is laid out, and
  // the image takes that size at scale 1.
  if (capture.WholePage()) {
    page->setViewportSize(frame->contentsSize());
    area.setSize(page->viewportSize());
  } else {
    const std::optional<Kuvo::Browser::CaptureArea::Box> box = SnapshotArea(refused);
    if (!box) return false;
    area = QRect(box->x, box->y, box->width, box->height);
    scale = capture.Scale();
  }
  // The image size is the area times the scale: an 800 by 600 area at scale 2 gives 1600 by 1200
  // pixels.
  QImage* snapshot = new QImage(area.size() * scale, QImage::Format_RGB888);
  // The image is handed to the holder before the null check, so a failed one is released by the
  // reset below.
  image.image.reset(snapshot);
  if (snapshot->isNull()) {
    image.image.reset();  // too large to allocate: answer without a snapshot
    return false;
  }
  // Never hand out what the allocation happened to hold.
  snapshot->fill(Qt::white);
  QPainter painter;
  painter.begin(snapshot);
  if (capture.WholePage()) {
    frame->render(&painter);
  } else {
    // The scale comes first, so the translation is in page units: with the area at (100, 50) and
    // scale 2, the page point (100, 50) lands at pixel (0, 0) and (150, 50) at (100, 0).
    painter.scale(scale, scale);
    painter.translate(-area.topLeft());
    frame->render(&painter, QRegion(area));
  }
  painter.end();
  return true;
}

bool QRequestHandler::Print(QViewHolder& image, std::string* refused) {
  Kuvo::Browser::PdfSettings settings;
  // The options were already accepted in Navigate; here they are parsed again into the settings
  // that drive the printer.
  if (!Kuvo::Browser::PdfSettings::Of(options, &settings, refused)) return false;
  // The printer's answer is null, with the reason in `*refused`, when the print is refused.
  image.printed = QPdfPrinter(settings).Print(page, refused);
  return image.printed != nullptr;
}

std::optional<Kuvo::Browser::CaptureArea::Box> QRequestHandler::SnapshotArea(std::string* refused) {
  QWebFrame* frame = page->mainFrame();
  // The viewport is read before it may be resized below, so the area is judged against the
  // request's viewport.
  const QSize viewport = page->viewportSize();
  if (capture.OnlyViewport()) {
    frame->setScrollPosition(QPoint(0, 0));  // the top of the page, as laid out in the viewport
  } else {
    page->setViewportSize(frame->contentsSize());  // the whole page laid out, as for a whole snapshot
  }
  std::optional<Kuvo::Browser::CaptureArea::Box> element;
  // Only the first element the selector matches is used; when none matches, `element` stays empty
  // and capture.Area decides.
  if (!capture.Selector().empty()) {
    const QWebElement found = frame->findFirstElement(QString::fromStdString(capture.Selector()));
    const QRect box = found.isNull() ? QRect() : found.geometry();
    if (!found.isNull()) element = Kuvo::Browser::CaptureArea::Box{box.x(), box.y(), box.width(), box.height()};
  }
  const QSize page = frame->contentsSize();
  return capture.Area(page.width(), page.height(), {viewport.width(), viewport.height()}, element, refused);
}

std::optional<std::string> QRequestHandler::ProcessOptScript() {
  LOG4CPLUS_DEBUG(logger, "QRequestHandler::ProcessOptScript");
  // The value is converted only when asked for: a page's object can be
  // large.
  const bool wanted = Get<Option::ScriptResult>(options);
  // When no result is wanted, "1;" is appended so that the last value is a number, and the page's
  // object is never converted.
  const QString text = QString::fromUtf8((Get<Option::Script>(options) + (wanted ? "" : "\n1;")).c_str());
  LOG4CPLUS_INFO(logger, "Execute script: " << text.toUtf8().constData());
  const QVariant value = page->mainFrame()->evaluateJavaScript(text);
  if (!wanted || !value.isValid() || value.isNull()) return std::nullopt;
  // A lone value in a one-element array, which Qt 5 can write.
  const QByteArray array = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2).toStdString();
}

bool QRequestHandler::ProcessOptCoordinate() {
  // The script's value is ignored, so this always reports success.
  page->mainFrame()->evaluateJavaScript(QString::fromUtf8(Kuvo::Browser::SCRIPT_PROCESS_COORDINATE));
  return true;
}
