#include "base/quote.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "base/utf8.h"

namespace tfplugin::base {

namespace {

struct Range {
  char32_t lo, hi;
};

// Code points outside the letter, mark, number, punctuation and symbol classes that the C
// library's notion of "printable" still admits: spaces other than U+0020, line and paragraph
// separators, format characters, private use and noncharacters.
constexpr Range kNotPrintable[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

locale_t Utf8Locale() {
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return kLocale;
}

// The escapes Go writes for control characters that have a letter of their own; nullptr for others.
const char* ShortEscape(char32_t r) {
  static constexpr struct {
    char32_t rune;
    const char* escape;
  } kShort[] = {{'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
                {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
  for (const auto& entry : kShort) {
    if (entry.rune == r) return entry.escape;
  }
  return nullptr;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool IsPrintable(char32_t rune) {
  if (rune < 0x100) {
    return (rune >= 0x20 && rune < 0x7F) || (rune >= 0xA1 && rune != 0xAD);
  }
  if (rune > 0x10FFFF) return false;
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
  for (const Range& range : kNotPrintable) {
    if (rune >= range.lo && rune <= range.hi) return false;
  }
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return true;
  // Unassigned code points are not printable; the C library knows which are assigned.
  return iswprint_l(static_cast<wint_t>(rune), loc) != 0;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t len = DecodeUtf8(text, i, &r);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(text.substr(i, len));
    } else if (const char* escape = ShortEscape(r)) {
      out += escape;
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tfplugin::base
