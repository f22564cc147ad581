/*
 * Converts between UTF-8 bytes and code points, with one strict decoder that the repair function
 * also uses to find the bytes it must replace.
 */
#include "base/utf8.h"

namespace tfplugin::base {

size_t DecodeUtf8(std::string_view text, size_t i, char32_t* rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  auto continues = [&](size_t k) { return i + k < text.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    *rune = lead;
    return 1;
  }
  size_t length;
  char32_t r;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    r = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    r = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    r = lead & 0x07;
    minimum = 0x10000;
  } else {
    // Leads 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could start only overlong forms,
    // and 0xF5 upward would exceed U+10FFFF.
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (!continues(k)) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC, the
    // euro sign.
    r = (r << 6) | (byte(k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 has a valid shape but yields 0, below 0x800.
  if (r < minimum || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return length;
}

void AppendUtf8(std::string* out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  auto put = [&](unsigned v) { out->push_back(static_cast<char>(v)); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    put(0xC0 | (rune >> 6));
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | (rune >> 12));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | (rune >> 18));
    put(0x80 | ((rune >> 12) & 0x3F));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    size_t length = DecodeUtf8(text, i, &rune);
    if (length == 0) {
      AppendUtf8(&out, kReplacementChar);
      // Stepping a single byte keeps valid text right after a bad lead: E2 41 becomes U+FFFD
      // followed by "A".
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace tfplugin::base
