#include "OutputWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <spng.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace Kuvo {
namespace Client {

namespace {

// Qt's PNG quality 70 is zlib level 2: several times faster than the
// default level on large snapshots, with files still far smaller than a
// raw bitmap.
constexpr int kPngQuality = 70;
// The zlib level Qt's PNG writer uses for kPngQuality.
constexpr int kPngCompressionLevel = 3;


const char kResultsFile[] = "results.jsonl";

std::string ErrorText(int error) { return std::strerror(error); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string text) {
  for (char& c : text) {
    c = Lower(c);
  }
  return text;
}

// Whether `text` holds `prefix` at `at`, ASCII case ignored.
bool StartsWithNoCase(const std::string& text, std::size_t at, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  if (at > text.size() || text.size() - at < length) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (Lower(text[at + i]) != Lower(prefix[i])) {
      return false;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

QString Utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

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

// A name for a temporary file beside `name`: hidden, unique within this
// process and unlikely to be taken by another.
std::string TemporaryName(const std::string& name) {
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long salt = [] {
    std::random_device device;
    return (static_cast<unsigned long long>(device()) << 32) ^ device() ^ static_cast<unsigned long long>(::getpid());
  }();
  char suffix[40];
  std::snprintf(suffix, sizeof(suffix), ".tmp-%llx-%llx", salt, counter.fetch_add(1));
  return "." + name + suffix;
}

// Appends the UTF-8 encoding of `code` (a Unicode scalar value) to `out`.
void AppendUtf8(unsigned long code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decodes the character references of an attribute value: numeric ones and
// the named ones a serializer writes in attributes. Others stay as they are.
std::string DecodeEntities(const std::string& text) {
  static const struct {
    const char* name;
    const char* text;
  } kNamed[] = {{"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    bool done = false;
    if (i + 1 < text.size() && text[i + 1] == '#') {
      const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
      std::size_t at = i + (hex ? 3 : 2);
      unsigned long code = 0;
      std::size_t digits = 0;
      for (; at < text.size() && digits < 8; ++at, ++digits) {
        const int value = hex ? HexValue(text[at]) : (IsAsciiDigit(text[at]) ? text[at] - '0' : -1);
        if (value < 0) {
          break;
        }
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(value);
      }
      if (digits > 0 && at < text.size() && text[at] == ';') {
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
          code = 0xFFFD;
        }
        AppendUtf8(code, out);
        i = at + 1;
        done = true;
      }
    } else {
      for (const auto& entity : kNamed) {
        if (text.compare(i + 1, std::strlen(entity.name), entity.name) == 0) {
          out += entity.text;
          i += 1 + std::strlen(entity.name);
          done = true;
          break;
        }
      }
    }
    if (!done) {
      out += text[i++];
    }
  }
  return out;
}

// Parses "top,right,bottom,left": four integers, white space allowed around
// each.
bool ParseRegion(const std::string& text, Region& region) {
  long long values[4];
  std::size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    const std::size_t end = k < 3 ? text.find(',', at) : text.size();
    if (end == std::string::npos) {
      return false;
    }
    std::size_t first = at, last = end;
    while (first < last && IsSpace(text[first])) ++first;
    while (last > first && IsSpace(text[last - 1])) --last;
    if (first < last && text[first] == '+') ++first;
    const char* begin = text.data() + first;
    const char* stop = text.data() + last;
    const auto parsed = std::from_chars(begin, stop, values[k]);
    if (begin == stop || parsed.ec != std::errc() || parsed.ptr != stop) {
      return false;
    }
    at = end + 1;
  }
  region.top = values[0];
  region.right = values[1];
  region.bottom = values[2];
  region.left = values[3];
  return true;
}

// HTML elements whose text the serializer writes as it is: markup-like text
// in them is no markup.
bool IsRawTextElement(const std::string& name) {
  static const char* const kNames[] = {"script", "style", "xmp",      "iframe",    "noembed",
                                       "noframes", "noscript", "textarea", "title", "plaintext"};
  for (const char* raw : kNames) {
    if (name == raw) {
      return true;
    }
  }
  return false;
}

// The position after the end tag of `name` that closes raw text starting at
// `from` (ASCII case ignored), or the end of `text`.
std::size_t SkipRawText(const std::string& text, std::size_t from, const std::string& name) {
  for (std::size_t at = text.find("</", from); at != std::string::npos; at = text.find("</", at + 2)) {
    const std::size_t after = at + 2 + name.size();
    if (StartsWithNoCase(text, at + 2, name.c_str()) &&
        (after >= text.size() || IsSpace(text[after]) || text[after] == '>' || text[after] == '/')) {
      return at;
    }
  }
  return text.size();
}

}  // namespace

std::string PageRecord::ToJson() const {
  QJsonObject files, bytes;
  const std::pair<const char*, const File*> entries[] = {
      {"image", &image}, {"png", &png}, {"bmp", &bmp}, {"document", &document}, {"regions", &regions}};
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

OutputWriter::OutputWriter(const Settings& settings) : settings_(settings) {
  const std::string& folder = settings_.folder;
  if (folder.empty()) {
    throw std::runtime_error("output folder: no path given");
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw std::runtime_error("cannot create output folder " + folder + ": " + error.message());
  }
  folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) {
    throw std::runtime_error("cannot open output folder " + folder + ": " + ErrorText(errno));
  }
  try {
    // Creating a file proves more than access(2) can: read-only mounts,
    // quotas, ACLs.
    const std::string probe = TemporaryName("probe");
    const int probeFd = ::openat(folderFd_, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (probeFd < 0) {
      throw std::runtime_error("output folder " + folder + " is not writable: " + ErrorText(errno));
    }
    ::close(probeFd);
    ::unlinkat(folderFd_, probe.c_str(), 0);

    OpenResults();
  } catch (...) {
    if (resultsFd_ >= 0) ::close(resultsFd_);
    ::close(folderFd_);
    throw;
  }
}

// The folder's results.jsonl, standard output ("-"), or the file named.
void OutputWriter::OpenResults() {
  if (settings_.resultsFile == "-") {
    resultsFd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    resultsName_ = "standard output";
    if (resultsFd_ < 0) throw std::runtime_error("cannot write the results to standard output: " + ErrorText(errno));
    return;
  }
  if (!settings_.resultsFile.empty()) {
    resultsName_ = settings_.resultsFile;
    resultsFd_ = ::open(resultsName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  } else {
    resultsName_ = settings_.folder + "/" + kResultsFile;
    // O_NONBLOCK: a FIFO planted under the name must not hang the open.
    resultsFd_ = ::openat(folderFd_, kResultsFile,
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  }
  {
    const std::string& path = resultsName_;
    if (resultsFd_ < 0) {
      const int cause = errno;
      throw std::runtime_error("cannot open " + path + ": " +
                               (cause == ELOOP ? std::string("it is a symbolic link") : ErrorText(cause)));
    }
    struct stat info;
    if (::fstat(resultsFd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      throw std::runtime_error("cannot use " + path + ": not a regular file");
    }
    ::fcntl(resultsFd_, F_SETFL, O_APPEND);
  }
}

OutputWriter::~OutputWriter() {
  ::close(resultsFd_);
  ::close(folderFd_);
}

std::string OutputWriter::WriteFile(const std::string& name, const char* data, std::size_t size) {
  return WriteFileIn(folderFd_, settings_.folder, name, data, size);
}

// -O's file: written like the folder's files, in the folder it names.
std::string OutputWriter::WriteOutputFile(const char* data, std::size_t size) {
  const std::filesystem::path path(settings_.outputFile);
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    return "cannot open folder " + folder + ": " + ErrorText(errno);
  }
  const std::string error = WriteFileIn(folderFd, folder, path.filename().string(), data, size);
  ::close(folderFd);
  return error;
}

std::string OutputWriter::WriteFileIn(int folderFd, const std::string& folder, const std::string& name,
                                      const char* data, std::size_t size) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = TemporaryName(name);
    fd = ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    return "cannot create a file in " + folder + ": " + ErrorText(errno);
  }
  int failure = 0;
  for (std::size_t done = 0; done < size && failure == 0;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote < 0 && errno != EINTR) {
      failure = errno;
    } else if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    }
  }
  // Synced before the rename, so that after a crash the final name holds
  // either the old file or the whole new one.
  if (failure == 0 && ::fdatasync(fd) != 0) {
    failure = errno;
  }
  if (::close(fd) != 0 && failure == 0) {
    failure = errno;
  }
  // renameat replaces whatever has the final name, a symbolic link included,
  // without following it.
  if (failure == 0 && ::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    ::unlinkat(folderFd, temporary.c_str(), 0);
    return "cannot write " + folder + "/" + name + ": " + ErrorText(failure);
  }
  return std::string();
}

void OutputWriter::AppendLine(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(resultsMutex_);
  struct stat before;
  const bool sized = ::fstat(resultsFd_, &before) == 0;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(resultsFd_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      const int cause = wrote < 0 ? errno : EIO;
      // Leave no partial line behind for the next one to run into.
      if (done > 0 && sized && ::ftruncate(resultsFd_, before.st_size) != 0) {
        // Nothing more to do; the error below reports the failure.
      }
      throw std::runtime_error("cannot append to " + resultsName_ + ": " + ErrorText(cause));
    }
    done += static_cast<std::size_t>(wrote);
  }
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

  std::string errors;
  const auto note = [&errors](const std::string& error) {
    if (!error.empty()) {
      errors += (errors.empty() ? "" : "; ") + error;
    }
  };
  const auto save = [this, &note](PageRecord::File& file, const std::string& name, const char* data,
                                  std::size_t size) {
    const std::string error = WriteFile(name, data, size);
    note(error);
    if (error.empty()) {
      file.name = name;
      file.bytes = static_cast<long long>(size);
    }
  };

  if (result != nullptr) {
    if (!result->url.empty()) {
      record.finalUrl = result->url;
    }
    if (result->kind == PageResult::Kind::Error && result->status >= 0) {
      record.status = result->status;
    }
    if (result->kind == PageResult::Kind::Page && !result->lastModified.empty()) {
      record.lastModified = result->lastModified;
    }
  }

  if (result != nullptr && result->kind == PageResult::Kind::Page) {
    const std::string stem = ClaimStem(requestedUrl);
    const std::string& bitmap = result->bitmap;
    const bool hasBitmap = !bitmap.empty();

    if (hasBitmap && settings_.keepBitmap) {
      save(record.bmp, stem + ".bmp", bitmap.data(), bitmap.size());
    }
    if (hasBitmap) {
      const std::string name = settings_.outputFile.empty() ? stem + "." + Extension() : settings_.outputFile;
      QByteArray encoded;
      note(EncodeImage(bitmap, &encoded, name));
      if (!encoded.isEmpty()) {
        const std::size_t size = static_cast<std::size_t>(encoded.size());
        if (settings_.outputFile.empty()) {
          save(record.image, name, encoded.constData(), size);
        } else if (const std::string error = WriteOutputFile(encoded.constData(), size); !error.empty()) {
          note(error);
        } else {
          record.image = PageRecord::File{name, static_cast<long long>(size)};
        }
        if (settings_.imageFormat == "png") {
          record.png = record.image;
        }
      }
    }

    const bool xml = IsXmlDocument(result->content, hasBitmap);
    save(record.document, stem + (xml ? ".xml" : ".html"), result->content.data(), result->content.size());

    if (settings_.regions) {
      QJsonArray elements;
      for (const Region& region : FindRegions(result->content, xml)) {
        QJsonObject element;
        element.insert(QStringLiteral("tag"), Utf8(region.tag));
        element.insert(QStringLiteral("id"), OrNull(region.id));
        element.insert(QStringLiteral("region"),
                       QJsonArray{static_cast<qint64>(region.top), static_cast<qint64>(region.right),
                                  static_cast<qint64>(region.bottom), static_cast<qint64>(region.left)});
        elements.append(element);
      }
      const QByteArray text = QJsonDocument(elements).toJson(QJsonDocument::Compact) + '\n';
      save(record.regions, stem + ".regions.json", text.constData(), static_cast<std::size_t>(text.size()));
    }
  }

  if (!errors.empty()) {
    // The line says what the run counts: a page whose files are missing
    // has failed.
    record.kind = "failed";
    record.error = "write failed: " + errors;
  }
  const std::string line = record.ToJson();
  AppendLine(line);
  if (written != nullptr) {
    *written = record;
  }
  if (!errors.empty()) {
    throw std::runtime_error(errors);
  }
  return line;
}

namespace {

int StreamToByteArray(spng_ctx*, void* user, void* data, std::size_t length) {
  static_cast<QByteArray*>(user)->append(static_cast<const char*>(data), static_cast<int>(length));
  return 0;
}

std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

}  // namespace

// An uncompressed 24-bit BMP written as PNG a row at a time, straight from
// the bitmap: no second full image exists. False for any other bitmap
// (Qt's reader then takes it).
bool OutputWriter::EncodePngRows(const std::string& bitmap, QByteArray* encoded) {
  if (bitmap.size() < 54 || bitmap[0] != 'B' || bitmap[1] != 'M' || Le32(bitmap, 30) != 0 ||
      (Le32(bitmap, 28) & 0xFFFF) != 24) {
    return false;
  }
  const std::uint32_t offset = Le32(bitmap, 10);
  const std::int32_t width = static_cast<std::int32_t>(Le32(bitmap, 18));
  const std::int32_t rawHeight = static_cast<std::int32_t>(Le32(bitmap, 22));
  const bool bottomUp = rawHeight > 0;
  const std::uint64_t height = bottomUp ? rawHeight : -static_cast<std::int64_t>(rawHeight);
  const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * 3 + 3) & ~std::uint64_t(3);
  if (width <= 0 || height == 0 || offset > bitmap.size() || rowBytes * height > bitmap.size() - offset) {
    return false;
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_ihdr header = {};
  header.width = static_cast<std::uint32_t>(width);
  header.height = static_cast<std::uint32_t>(height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (!context || spng_set_png_stream(context.get(), &StreamToByteArray, encoded) != 0 ||
      spng_set_ihdr(context.get(), &header) != 0 ||
      spng_set_option(context.get(), SPNG_IMG_COMPRESSION_LEVEL, kPngCompressionLevel) != 0 ||
      // Two cheap filters: page images compress as well as with all five,
      // in far less time.
      spng_set_option(context.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP | SPNG_FILTER_CHOICE_SUB) != 0 ||
      spng_encode_image(context.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
    return false;
  }
  std::string row(static_cast<std::size_t>(width) * 3, '\0');
  for (std::uint64_t y = 0; y < height; ++y) {
    const char* bgr = bitmap.data() + offset + rowBytes * (bottomUp ? height - 1 - y : y);
    for (std::size_t x = 0; x < row.size(); x += 3) {
      row[x] = bgr[x + 2];
      row[x + 1] = bgr[x + 1];
      row[x + 2] = bgr[x];
    }
    const int status = spng_encode_row(context.get(), row.data(), row.size());
    if (status != 0 && !(status == SPNG_EOI && y + 1 == height)) {
      return false;
    }
  }
  return true;
}

std::string OutputWriter::Extension() const {
  return settings_.imageFormat == "jpeg" ? "jpg" : settings_.imageFormat;
}

// `bitmap` (a BMP file) in the writer's format; the reason when it cannot
// be, with `*encoded` left empty.
std::string OutputWriter::EncodeImage(const std::string& bitmap, QByteArray* encoded, const std::string& name) const {
  if (settings_.imageFormat == "png" && EncodePngRows(bitmap, encoded)) {
    return std::string();
  }
  encoded->clear();
  QImage image;
  if (bitmap.size() <= static_cast<std::size_t>(INT_MAX)) {
    image.loadFromData(reinterpret_cast<const uchar*>(bitmap.data()), static_cast<int>(bitmap.size()), "BMP");
  }
  if (image.isNull()) {
    return "the snapshot is not a readable bitmap; no " + name;
  }
  const QByteArray format = QByteArray::fromStdString(settings_.imageFormat).toUpper();
  const int quality = settings_.imageFormat == "png" ? kPngQuality : settings_.quality;
  QBuffer buffer(encoded);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format.constData(), quality)) {
    encoded->clear();
    return "cannot encode the snapshot as " + settings_.imageFormat + "; no " + name;
  }
  return std::string();
}

std::string OutputWriter::ClaimStem(const std::string& url) {
  const std::string stem = Stem(url);
  std::lock_guard<std::mutex> lock(stemsMutex_);
  std::string claimed = stem;
  for (int copy = 2; !claimedStems_.insert(claimed).second; ++copy) {
    claimed = stem + "-" + std::to_string(copy);
  }
  return claimed;
}

std::string OutputWriter::Stem(const std::string& url) {
  // FNV-1a, all 64 bits: cut to 32, pages of one site collided.
  unsigned long long hash = 0xcbf29ce484222325ULL;
  for (const char c : url) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }

  // What follows "scheme:", when the URL has a scheme.
  std::size_t start = 0;
  if (!url.empty() && IsAsciiLetter(url[0])) {
    std::size_t at = 1;
    while (at < url.size() && (IsAsciiLetter(url[at]) || IsAsciiDigit(url[at]) || url[at] == '+' ||
                               url[at] == '-' || url[at] == '.')) {
      ++at;
    }
    // "host:8080" is a host and port, not a scheme.
    if (at < url.size() && url[at] == ':' && !(at + 1 < url.size() && IsAsciiDigit(url[at + 1]))) {
      start = at + 1;
    }
  }
  while (start < url.size() && url[start] == '/') {
    ++start;
  }
  // Host and path only: no query, no fragment.
  std::string rest = url.substr(start, url.find_first_of("?#", start) - start);
  // No user name or password.
  const std::size_t hostEnd = rest.find('/');
  const std::size_t at = rest.rfind('@', hostEnd);
  if (at != std::string::npos) {
    rest.erase(0, at + 1);
  }

  std::string slug;
  for (std::size_t i = 0; i < rest.size() && slug.size() <= kMaxSlug; ++i) {
    char c = rest[i];
    if (c == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 && HexValue(rest[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      i += 2;
    }
    c = Lower(c);
    if ((c >= 'a' && c <= 'z') || IsAsciiDigit(c)) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  if (slug.size() > kMaxSlug) {
    slug.resize(kMaxSlug);
  }
  while (!slug.empty() && slug.back() == '-') {
    slug.pop_back();
  }
  if (slug.empty()) {
    slug = "page";
  }
  char suffix[24];
  std::snprintf(suffix, sizeof(suffix), "-%016llx", hash);
  return slug + suffix;
}

bool OutputWriter::IsXmlDocument(const std::string& content, bool hasBitmap) {
  if (hasBitmap) {
    return false;
  }
  std::size_t at = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (;;) {
    while (at < content.size() && IsSpace(content[at])) {
      ++at;
    }
    if (content.compare(at, 4, "<!--") != 0) {
      break;
    }
    const std::size_t end = content.find("-->", at + 4);
    if (end == std::string::npos) {
      return false;
    }
    at = end + 3;
  }
  if (StartsWithNoCase(content, at, "<?xml")) {
    return true;
  }
  if (StartsWithNoCase(content, at, "<!doctype")) {
    at += 9;
    while (at < content.size() && IsSpace(content[at])) {
      ++at;
    }
    const std::size_t after = at + 4;
    return !(StartsWithNoCase(content, at, "html") &&
             (after >= content.size() || IsSpace(content[after]) || content[after] == '>'));
  }
  if (at + 1 >= content.size() || content[at] != '<' || !IsAsciiLetter(content[at + 1])) {
    return false;  // text, or nothing: no root element
  }
  std::size_t end = at + 1;
  while (end < content.size() && !IsSpace(content[end]) && content[end] != '>' && content[end] != '/') {
    ++end;
  }
  const std::string name = LowerCopy(content.substr(at + 1, end - at - 1));
  return name != "html" && name != "head" && name != "body";
}

std::vector<Region> OutputWriter::FindRegions(const std::string& markup, bool xml) {
  std::vector<Region> regions;
  const std::size_t size = markup.size();
  std::size_t at = 0;
  const auto skipPast = [&markup, size](std::size_t from, const char* end) {
    const std::size_t found = markup.find(end, from);
    return found == std::string::npos ? size : found + std::strlen(end);
  };
  while (at < size) {
    const std::size_t open = markup.find('<', at);
    if (open == std::string::npos) {
      break;
    }
    if (markup.compare(open, 4, "<!--") == 0) {
      at = skipPast(open + 4, "-->");
      continue;
    }
    if (markup.compare(open, 9, "<![CDATA[") == 0) {
      at = skipPast(open + 9, "]]>");
      continue;
    }
    if (open + 1 < size && (markup[open + 1] == '!' || markup[open + 1] == '?' || markup[open + 1] == '/')) {
      at = skipPast(open + 2, ">");  // doctype, processing instruction, end tag
      continue;
    }
    if (open + 1 >= size || !IsAsciiLetter(markup[open + 1])) {
      at = open + 1;  // a lone '<' in text
      continue;
    }

    // A start tag: its name, then its attributes up to '>'.
    std::size_t pos = open + 1;
    while (pos < size && !IsSpace(markup[pos]) && markup[pos] != '>' && markup[pos] != '/') {
      ++pos;
    }
    std::string name = markup.substr(open + 1, pos - open - 1);
    if (!xml) {
      name = LowerCopy(name);
    }
    std::optional<std::string> id, region;
    bool closed = false, selfClosing = false;
    while (pos < size) {
      while (pos < size && (IsSpace(markup[pos]) || markup[pos] == '/')) {
        selfClosing = markup[pos] == '/';
        ++pos;
      }
      if (pos >= size) {
        break;
      }
      if (markup[pos] == '>') {
        closed = true;
        ++pos;
        break;
      }
      selfClosing = false;
      const std::size_t nameStart = pos;
      // The first character belongs to the name even if it is '='.
      ++pos;
      while (pos < size && !IsSpace(markup[pos]) && markup[pos] != '=' && markup[pos] != '>' && markup[pos] != '/') {
        ++pos;
      }
      std::string attribute = markup.substr(nameStart, pos - nameStart);
      if (!xml) {
        attribute = LowerCopy(attribute);
      }
      std::size_t look = pos;
      while (look < size && IsSpace(markup[look])) {
        ++look;
      }
      std::string value;
      if (look < size && markup[look] == '=') {
        pos = look + 1;
        while (pos < size && IsSpace(markup[pos])) {
          ++pos;
        }
        if (pos < size && (markup[pos] == '"' || markup[pos] == '\'')) {
          const std::size_t end = markup.find(markup[pos], pos + 1);
          if (end == std::string::npos) {
            pos = size;
            break;
          }
          value = markup.substr(pos + 1, end - pos - 1);
          pos = end + 1;
        } else {
          const std::size_t valueStart = pos;
          while (pos < size && !IsSpace(markup[pos]) && markup[pos] != '>') {
            ++pos;
          }
          value = markup.substr(valueStart, pos - valueStart);
        }
      }
      // The first of repeated attributes counts, as in a browser.
      if (attribute == "id" && !id) {
        id = DecodeEntities(value);
      } else if (attribute == "region" && !region) {
        region = DecodeEntities(value);
      }
    }
    if (!closed) {
      break;  // the markup ends inside a tag
    }
    Region found;
    if (region && ParseRegion(*region, found)) {
      found.tag = name;
      found.id = id;
      regions.push_back(std::move(found));
    }
    at = pos;
    if (!xml && !selfClosing && IsRawTextElement(name)) {
      at = SkipRawText(markup, at, name);
    }
  }
  return regions;
}

}  // namespace Client
}  // namespace Kuvo
