// DevToolsReader: the NUL-framed messages out of the bytes read, and the
// repair of the surrogate escapes a strict parser rejects.
#include "DevToolsReader.h"

#include <cstring>
#include <string>

namespace Kuvo {
namespace Platform {

namespace {

using nlohmann::json;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the escape "\uXXXX" at `text[at]`, or -1.
int EscapedUnit(const std::string& text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return -1;
  }
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// Page text may hold unpaired UTF-16 surrogates, which Chromium writes as
// escapes and a strict JSON parser rejects; they become U+FFFD, as any
// UTF-8 encoder would make them.
std::string ReplaceLoneSurrogates(const char* first, const char* last) {
  std::string text(first, last);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      continue;
    }
    const int unit = EscapedUnit(text, at);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++at;  // any other escape, "\\" included, is kept as it stands
      continue;
    }
    const int next = unit <= 0xDBFF ? EscapedUnit(text, at + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      at += 11;  // a proper pair
      continue;
    }
    text.replace(at, 6, "\\uFFFD");
    at += 5;
  }
  return text;
}

// The object in [first, last), or a discarded value when it is not JSON.
json ParseMessage(const char* first, const char* last) {
  json message = json::parse(first, last, nullptr, false);
  if (message.is_discarded()) {
    message = json::parse(ReplaceLoneSurrogates(first, last), nullptr, false);
  }
  return message;
}

}  // namespace

boost::asio::mutable_buffer DevToolsReader::Space() {
  ReserveSpace();
  return boost::asio::buffer(buffer_.get() + used_, capacity_ - used_);
}

void DevToolsReader::Received(std::size_t bytes, std::deque<json>& messages) {
  used_ += bytes;
  char* const data = buffer_.get();
  std::size_t begin = 0;
  while (const void* found = std::memchr(data + scanned_, '\0', used_ - scanned_)) {
    const std::size_t end = static_cast<const char*>(found) - data;
    json message = ParseMessage(data + begin, data + end);
    if (message.is_object()) {
      messages.push_back(std::move(message));
    }
    begin = end + 1;
    scanned_ = begin;
  }
  scanned_ = used_;
  // Only the incomplete tail moves, which is never more than one read.
  if (begin > 0) {
    std::memmove(data, data + begin, used_ - begin);
    used_ -= begin;
    scanned_ = used_;
  }
}

void DevToolsReader::ReserveSpace() {
  std::size_t wanted = capacity_;
  if (capacity_ == 0 || (capacity_ > kShrinkAbove && used_ + kMinRead <= kInitialBuffer)) {
    wanted = kInitialBuffer;
  }
  // Doubling keeps the copying of a growing message linear in its size.
  while (wanted - used_ < kMinRead) {
    wanted *= 2;
  }
  if (wanted == capacity_) {
    return;
  }
  std::unique_ptr<char[]> grown(new char[wanted]);
  if (used_ > 0) {
    std::memcpy(grown.get(), buffer_.get(), used_);
  }
  buffer_ = std::move(grown);
  capacity_ = wanted;
}

}  // namespace Platform
}  // namespace Kuvo
