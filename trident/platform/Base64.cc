/*
 * Converts between bytes and standard Base64 text using '+' and '/'. Encoding uses Boost's 6-bit
 * iterator adapters and adds '=' padding. Decoding uses a lookup table and only accepts text whose
 * length is a multiple of four.
 */
#include "Base64.h"

#include <array>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace Kuvo {
namespace Platform {

std::string Base64Encode(const std::string& bytes) {
  using namespace boost::archive::iterators;
  typedef base64_from_binary<transform_width<std::string::const_iterator, 6, 8>> Encoder;
  std::string text(Encoder(bytes.begin()), Encoder(bytes.end()));
  // Boost writes no padding, so it is added here: for 4 bytes, (3 - 1) % 3 = 2 '=' are appended;
  // for 3 bytes, none.
  text.append((3 - bytes.size() % 3) % 3, '=');
  return text;
}

bool Base64Decode(const std::string& text, std::string* out) {
  static const std::array<signed char, 256> kValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return values;
  }();
  std::size_t length = text.size();
  while (length > 0 && text[length - 1] == '=' && text.size() - length < 2) --length;
  // A single leftover character holds only 6 bits, which is too few for a byte.
  if (text.size() % 4 != 0 || length % 4 == 1) return false;
  out->clear();
  out->reserve(length / 4 * 3 + 2);
  unsigned int bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int value = kValues[static_cast<unsigned char>(text[i])];
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<unsigned int>(value);
    count += 6;
    // Each full byte is taken from the top of the buffer. For "QQ", 1040 >> 4 gives 65 ('A'), and
    // the last 4 bits are dropped.
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return true;
}

}  // namespace Platform
}  // namespace Kuvo
