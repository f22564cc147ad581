/*
 * Escapes text byte by byte for a URL path segment or a form value, so a multi-byte UTF-8
 * character becomes one %XX per byte.
 */
#include "provider/api/escape.h"

namespace tidewarden::provider::api {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// For "/" (0x2F) the high four bits give "2" and the low four "F", hence %2F.
void AppendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        out += ch;
        // Moves on to the next byte; a mere break would append the %XX form as well.
        continue;
      default:
        break;
    }
    if (IsAlnum(c)) {
      out += ch;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EscapeFormValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      // A literal "+" takes the branch below and becomes %2B, which keeps it distinct from a
      // space.
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

}  // namespace tidewarden::provider::api
