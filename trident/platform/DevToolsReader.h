// Kuvo::Platform::DevToolsReader: the reading half of the DevTools pipe's
// framing. Every message is one JSON object followed by a NUL byte; the
// bytes read from the event pipe go into this object's buffer (Space, then
// Received), and each message they complete comes out parsed, in the order
// it was written. A message may arrive in any number of reads, and one read
// may complete many.
//
// A message that is not a JSON object is dropped. Page text may hold
// unpaired UTF-16 surrogates, which Chromium writes as escapes and a strict
// JSON parser rejects: they become U+FFFD, so that the message is kept.
//
// Buffer: every read is offered at least kMinRead bytes; the buffer doubles
// while a message outgrows it (so copying stays linear in the message's
// size), and one grown beyond kShrinkAbove goes back to kInitialBuffer once
// that message is out. Each byte is scanned for the NUL once.
//
// Plain logic without I/O of its own; not thread-safe.
#ifndef KUVO_PLATFORM_DEVTOOLSREADER_H
#define KUVO_PLATFORM_DEVTOOLSREADER_H

#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

namespace Kuvo {
namespace Platform {

class DevToolsReader {
 public:
  static constexpr std::size_t kInitialBuffer = 256 * 1024;
  static constexpr std::size_t kMinRead = 64 * 1024;
  static constexpr std::size_t kShrinkAbove = 16 * 1024 * 1024;

  // Where the next read goes: at least kMinRead bytes, valid until the
  // next call of either method.
  boost::asio::mutable_buffer Space();
  // Takes the first `bytes` of the last Space() as read, and appends the
  // messages they complete to `messages`.
  void Received(std::size_t bytes, std::deque<nlohmann::json>& messages);

  // The buffer's size now (0 before the first Space).
  std::size_t Capacity() const { return capacity_; }

 private:
  void ReserveSpace();

  // [0, used_) holds the start of the next message(s); [0, scanned_) is
  // known to hold no NUL.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t scanned_ = 0;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
