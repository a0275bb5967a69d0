// Kuvo::Browser::StringHolder<Buffer>: hands one engine text buffer (a
// QByteArray, a std::vector<char>, ...) to a response thread without copying
// it. Copies share the buffer; whichever thread drops the last copy destroys
// it. `Buffer` must offer data() returning the NUL-terminated text.
#ifndef KUVO_KERNEL_STRINGHOLDER_H
#define KUVO_KERNEL_STRINGHOLDER_H

#include <boost/shared_ptr.hpp>

namespace Kuvo {
namespace Browser {

template <class Buffer>
struct StringHolder {
  // Takes ownership of `buffer`; if that fails, the buffer is deleted before
  // the failure propagates (boost::shared_ptr's guarantee).
  explicit StringHolder(Buffer* buffer) : buffer(buffer) {}

  const char* Data() const { return static_cast<const Buffer&>(*buffer).data(); }

  boost::shared_ptr<Buffer> buffer;
};

}  // namespace Browser
}  // namespace Kuvo

#endif
