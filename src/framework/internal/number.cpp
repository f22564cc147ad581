/*
 * Narrows decimal text and doubles to int64 without rounding, and prints doubles for messages. The
 * text parser first scans the syntax into a digit string and a decimal exponent, then settles
 * wholeness and range on those before it computes a magnitude. Both narrowing functions write
 * `out` only when they succeed.
 */
#include "framework/internal/number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tfplugin::framework {

DecimalParse ParseDecimalInt64(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;  // integer and fraction digits together
  int64_t exponent = 0;
  size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++];
  bool any_digits = i > int_start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      digits += s[i++];
      --exponent;
    }
    any_digits = any_digits || i > frac_start;
  }
  if (!any_digits) return DecimalParse::kMalformed;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    size_t exp_start = i;
    int64_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Past this bound further digits are consumed but no longer counted, so a long exponent
      // cannot overflow `e`.
      if (e < 1'000'000'000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return DecimalParse::kMalformed;
    exponent += exp_negative ? -e : e;
  }
  if (i != s.size()) return DecimalParse::kMalformed;

  // Zero is settled before the exponent is looked at: "-0.00" and "0e999" both give 0.
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    out = 0;
    return DecimalParse::kOk;
  }
  digits.erase(0, first);
  // Moves trailing zeros into the exponent, so that a negative exponent afterwards means a real
  // fraction: "10.0" becomes digit 1 with exponent 1, while "1.50" becomes 15 with exponent -1.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent < 0) return DecimalParse::kNotWhole;
  // Must precede the append, which would otherwise build a huge string for "1e1000000000".
  if (static_cast<int64_t>(digits.size()) + exponent > 19) return DecimalParse::kOutOfRange;
  digits.append(static_cast<size_t>(exponent), '0');
  // At most 19 digits: fits unsigned 64 bits.
  uint64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > limit + 1) return DecimalParse::kOutOfRange;
    // The minimum's magnitude, limit + 1, does not fit int64, so it cannot be cast and then
    // negated.
    out = magnitude == limit + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > limit) return DecimalParse::kOutOfRange;
    out = static_cast<int64_t>(magnitude);
  }
  return DecimalParse::kOk;
}

bool DoubleToInt64(double d, int64_t& out) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // 2^63 is exactly representable; every double below it in magnitude converts exactly.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(d);
  return true;
}

std::string FormatDouble(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes no terminating zero; the length comes from `res.ptr`.
  return std::string(buf, res.ptr);
}

}  // namespace tfplugin::framework
