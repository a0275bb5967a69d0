// Kuvo::Client::FileContentType: the Content-Type a LocalFileServer sends
// with a file.
//
// The type follows the file name's extension, looked up in the system's
// shared MIME database (QMimeDatabase); a name it does not know is
// application/octet-stream. Icons are image/x-icon. An HTML page is
// "text/html; charset=utf-8" unless its first kSniffBytes hold a byte order
// mark or a <meta> naming a charset: such a page is sent as plain
// "text/html", since a charset in the header would override the page's own.
//
// Thread safety: For may be called from any thread.
#ifndef KUVO_CLIENT_FILECONTENTTYPE_H
#define KUVO_CLIENT_FILECONTENTTYPE_H

#include <cstddef>
#include <filesystem>
#include <string>

namespace Kuvo {
namespace Client {

class FileContentType {
 public:
  // How much of an HTML file is looked at for a declared encoding.
  static constexpr std::size_t kSniffBytes = 1024;

  // The type of `path`, whose open descriptor `fd` is read (with pread, so
  // its offset stays) only when the file is HTML.
  static std::string For(const std::filesystem::path& path, int fd);
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_FILECONTENTTYPE_H
