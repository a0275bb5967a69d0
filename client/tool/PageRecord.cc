/*
 * Turns a PageRecord into one compact JSON object. Each optional field becomes its value or JSON
 * null, and the five output files are spread over two parallel objects: "files" holds their names
 * and "bytes" their sizes.
 */
#include "PageRecord.h"

#include <utility>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace Kuvo {
namespace Client {

namespace {

QString Utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Shared by the overloads below: a present value goes through `convert`, and an empty one becomes
// null rather than a missing key, so every line carries the same keys.
template <class T, class Convert>
QJsonValue OrNull(const std::optional<T>& value, Convert convert) {
  return value ? QJsonValue(convert(*value)) : QJsonValue(QJsonValue::Null);
}

QJsonValue OrNull(const std::optional<std::string>& value) {
  return OrNull(value, [](const std::string& text) { return Utf8(text); });
}

QJsonValue OrNull(const std::optional<long long>& value) {
  return OrNull(value, [](long long number) { return static_cast<qint64>(number); });
}

}  // namespace

std::string PageRecord::ToJson() const {
  QJsonObject files, bytes;
  const std::pair<const char*, const File*> entries[] = {
      {"image", &image}, {"png", &png}, {"bmp", &bmp}, {"document", &document}, {"regions", &regions}};
  // The same key names an entry in both objects, so "files.png" and "bytes.png" always describe
  // the one PNG; a file that was not written is null in both.
  for (const auto& entry : entries) {
    files.insert(QLatin1String(entry.first), OrNull(entry.second->name));
    bytes.insert(QLatin1String(entry.first), OrNull(entry.second->bytes));
  }
  QJsonObject line;
  line.insert(QStringLiteral("url"), Utf8(requestedUrl));
  line.insert(QStringLiteral("kind"), Utf8(kind));
  line.insert(QStringLiteral("milliseconds"), static_cast<qint64>(milliseconds));
  line.insert(QStringLiteral("finalUrl"), OrNull(finalUrl));
  line.insert(QStringLiteral("status"), OrNull(status, [](int number) { return number; }));
  line.insert(QStringLiteral("lastModified"), OrNull(lastModified));
  line.insert(QStringLiteral("files"), files);
  line.insert(QStringLiteral("bytes"), bytes);
  line.insert(QStringLiteral("error"), OrNull(error));
  return QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace Client
}  // namespace Kuvo
