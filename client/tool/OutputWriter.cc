/*
 * Writes each rendered page's files into one output folder and logs one results line per page. The
 * constructor creates and opens the folder, checks that files can be made in it, and opens the
 * results log against that folder descriptor. Write builds a PageRecord from the request and the
 * optional PageResult, and for Page results calls WritePageFiles. WritePageFiles saves the bitmap,
 * PDF, encoded image, document and regions under one claimed stem, collecting errors instead of
 * stopping at the first. Write appends the line even when files fail, then throws.
 */
#include "OutputWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "AtomicFile.h"
#include "DocumentFormat.h"
#include "RegionReader.h"
#include "ResultsLog.h"

namespace Kuvo {
namespace Client {

namespace {

// The length is passed explicitly, so embedded NUL bytes are kept.
QString Utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// The content of <stem>.regions.json: one line.
QByteArray RegionsJson(const std::vector<Region>& regions) {
  QJsonArray elements;
  for (const Region& region : regions) {
    QJsonObject element;
    element.insert(QStringLiteral("tag"), Utf8(region.tag));
    // A missing id becomes JSON null rather than a dropped key, so every element has the same
    // three keys.
    element.insert(QStringLiteral("id"), region.id ? QJsonValue(Utf8(*region.id)) : QJsonValue(QJsonValue::Null));
    // The order is top, right, bottom, left, so a region with top 10, right 200, bottom 50 and
    // left 0 becomes [10,200,50,0].
    element.insert(QStringLiteral("region"),
                   QJsonArray{static_cast<qint64>(region.top), static_cast<qint64>(region.right),
                              static_cast<qint64>(region.bottom), static_cast<qint64>(region.left)});
    elements.append(element);
  }
  // Compact output holds no newlines, so the appended '\n' makes the file exactly one line.
  return QJsonDocument(elements).toJson(QJsonDocument::Compact) + '\n';
}

// Creates and opens the output folder, and checks that files can be
// created in it.
int OpenFolder(const std::string& folder) {
  if (folder.empty()) {
    throw std::runtime_error("output folder: no path given");
  }
  std::error_code error;
  // create_directories reports no error when the folder already exists.
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw std::runtime_error("cannot create output folder " + folder + ": " + error.message());
  }
  // O_DIRECTORY makes this fail if the path names a non-directory; the descriptor is used later
  // for every file written into the folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("cannot open output folder " + folder + ": " + std::strerror(errno));
  }
  // The probe reports an unwritable folder when the writer is constructed.
  if (const int cause = AtomicFile::ProbeCreate(fd); cause != 0) {
    ::close(fd);
    throw std::runtime_error("output folder " + folder + " is not writable: " + std::strerror(cause));
  }
  return fd;
}

}  // namespace

OutputWriter::OutputWriter(const Settings& settings)
    : settings_(settings),
      folderFd_(OpenFolder(settings.folder)),
      encoder_(settings.imageFormat, settings.quality) {
  // If ResultsLog throws, the destructor never runs, so the descriptor opened in the initializer
  // list must be closed here.
  try {
    results_ = std::make_unique<ResultsLog>(settings_.resultsFile, folderFd_, settings_.folder);
  } catch (...) {
    ::close(folderFd_);
    throw;
  }
}

OutputWriter::~OutputWriter() {
  // The log was given folderFd_, so it is destroyed before that descriptor is closed.
  results_.reset();
  ::close(folderFd_);
}

std::string OutputWriter::Write(const std::string& requestedUrl, const PageResult* result, const std::string& kind,
                                long long milliseconds, const std::string& reason, PageRecord* written) {
  PageRecord record;
  record.requestedUrl = requestedUrl;
  record.kind = kind;
  record.milliseconds = milliseconds;
  if (!reason.empty()) {
    record.error = reason;
  }
  if (result != nullptr) {
    if (!result->url.empty()) {
      record.finalUrl = result->url;
    }
    // A status is recorded only for Error results, and only when it is non-negative.
    if (result->kind == PageResult::Kind::Error && result->status >= 0) {
      record.status = result->status;
    }
    if (result->kind == PageResult::Kind::Page && !result->lastModified.empty()) {
      record.lastModified = result->lastModified;
    }
  }

  std::string errors;
  // Only Page results produce files; other kinds produce only the results line.
  if (result != nullptr && result->kind == PageResult::Kind::Page) {
    errors = WritePageFiles(requestedUrl, *result, record);
  }
  if (!errors.empty()) {
    // The line says what the run counts: a page whose files are missing
    // has failed.
    record.kind = "failed";
    record.error = "write failed: " + errors;
  }
  const std::string line = record.ToJson();
  // The line is appended before any throw, so the log also records pages whose files failed.
  results_->Append(line);
  if (written != nullptr) {
    *written = record;
  }
  if (!errors.empty()) {
    throw std::runtime_error(errors);
  }
  return line;
}

std::string OutputWriter::WritePageFiles(const std::string& requestedUrl, const PageResult& page,
                                         PageRecord& record) {
  std::string errors;
  // Non-empty errors are joined by "; ", so "a" then "b" gives "a; b".
  const auto note = [&errors](const std::string& error) {
    if (!error.empty()) {
      errors += (errors.empty() ? "" : "; ") + error;
    }
  };
  const auto save = [this, &note](PageRecord::File& file, const std::string& name, const char* data,
                                  std::size_t size) {
    const std::string error = AtomicFile::Write(folderFd_, settings_.folder, name, data, size);
    note(error);
    if (error.empty()) {
      // The file entry is filled only on success, so the record never lists a file that was not
      // written.
      file = PageRecord::File{name, static_cast<long long>(size)};
    }
  };

  // The page's image (snapshot or PDF): in the folder as `name`, or exactly
  // the -O file.
  const auto saveImage = [this, &note, &save, &record](const std::string& name, const char* data,
                                                       std::size_t size) {
    if (settings_.outputFile.empty()) {
      save(record.image, name, data, size);
    } else if (const std::string error = AtomicFile::WritePath(settings_.outputFile, data, size); !error.empty()) {
      note(error);
    } else {
      record.image = PageRecord::File{settings_.outputFile, static_cast<long long>(size)};
    }
  };

  // Claiming on the requested URL gives a repeated URL the names "<stem>-2", "<stem>-3", and so
  // on.
  const std::string stem = names_.Claim(requestedUrl);
  const std::string& bitmap = page.bitmap;
  const bool hasBitmap = !bitmap.empty();

  if (hasBitmap && settings_.keepBitmap) {
    save(record.bmp, stem + ".bmp", bitmap.data(), bitmap.size());
  }
  if (!page.pdf.empty()) {
    saveImage(stem + ".pdf", page.pdf.data(), page.pdf.size());
  }
  if (hasBitmap) {
    // With an -O file, the encoder gets that path as the name instead of a folder name.
    const std::string name = settings_.outputFile.empty() ? stem + "." + encoder_.Extension() : settings_.outputFile;
    QByteArray encoded;
    note(encoder_.Encode(bitmap, &encoded, name));
    // An empty encoding writes nothing; the encoder's error has already been noted.
    if (!encoded.isEmpty()) {
      saveImage(name, encoded.constData(), static_cast<std::size_t>(encoded.size()));
      // png copies whatever image holds, which stays unset if saving the image failed.
      if (encoder_.Format() == "png") {
        record.png = record.image;
      }
    }
  }

  const bool xml = DocumentFormat::IsXml(page.content, hasBitmap);
  // The document is always saved, even when its content is empty.
  save(record.document, stem + (xml ? ".xml" : ".html"), page.content.data(), page.content.size());

  if (settings_.regions) {
    // Regions are read with the same XML decision that chose the document's extension.
    const QByteArray text = RegionsJson(RegionReader::Find(page.content, xml));
    save(record.regions, stem + ".regions.json", text.constData(), static_cast<std::size_t>(text.size()));
  }
  return errors;
}

}  // namespace Client
}  // namespace Kuvo
