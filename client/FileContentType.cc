#include "FileContentType.h"

#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <QFile>
#include <QMimeDatabase>
#include <QMimeType>

namespace Kuvo {
namespace Client {

namespace {

// Whether an HTML file's start has a byte order mark or a <meta> naming a
// charset.
bool DeclaresOwnEncoding(const std::string& start) {
  if (start.compare(0, 3, "\xEF\xBB\xBF") == 0 || start.compare(0, 2, "\xFE\xFF") == 0 ||
      start.compare(0, 2, "\xFF\xFE") == 0) {
    return true;
  }
  const std::string lower = boost::algorithm::to_lower_copy(start);
  for (std::size_t tag = lower.find("<meta"); tag != std::string::npos; tag = lower.find("<meta", tag + 5)) {
    const std::size_t end = lower.find('>', tag);
    if (lower.substr(tag, end == std::string::npos ? std::string::npos : end - tag).find("charset") !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FileContentType::For(const std::filesystem::path& path, int fd) {
  // By name only: the extension decides, as a web server's would, and the
  // file is not read for it.
  const QMimeType type =
      QMimeDatabase().mimeTypeForFile(QFile::decodeName(path.filename().c_str()), QMimeDatabase::MatchExtension);
  const QString name = type.name();
  if (name == QLatin1String("text/html")) {
    std::string start(kSniffBytes, '\0');
    const ssize_t got = ::pread(fd, &start[0], start.size(), 0);
    start.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return DeclaresOwnEncoding(start) ? "text/html" : "text/html; charset=utf-8";
  }
  // The type icons have always been sent with here; the database's name for
  // it is image/vnd.microsoft.icon.
  if (name == QLatin1String("image/vnd.microsoft.icon")) return "image/x-icon";
  return name.toStdString();
}

}  // namespace Client
}  // namespace Kuvo
