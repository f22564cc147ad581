/*
 * Converts between bytes and base64 text by shifting input through a small bit buffer. Both public
 * encoders share one routine and differ in alphabet and padding, while the decoder accepts the
 * standard alphabet only.
 */
#include "base/base64.h"

namespace tfplugin::base {

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  unsigned buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    // Bits already written out drift off the top of the unsigned buffer, which is harmless since
    // only the low pending bits are read.
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(buffer >> bits) & 0x3F]);
    }
  }
  // Leftover bits are filled with zeros on the right: "M" (0x4D) gives 'T' from 010011, then 01
  // becomes 010000, 'Q'.
  if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 0x3F]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes, bool pad) { return Encode(bytes, kAlphabet, pad); }

std::string EncodeBase64Url(std::string_view bytes) { return Encode(bytes, kUrlAlphabet, false); }

std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Two trailing characters leave 4 spare bits and three leave 2; their values are not checked.
  if (bits >= 6) return std::nullopt;  // a lone trailing character encodes no byte
  return out;
}

}  // namespace tfplugin::base
