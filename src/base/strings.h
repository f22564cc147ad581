// Small string helpers shared by the floors: ASCII case folding and percent decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tfplugin::base {

// `text` with ASCII letters lowered; other bytes unchanged.
std::string AsciiLower(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters are compared without case. Other bytes must
// match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `text` with every %XX (two hex digits, either case) replaced by its byte. A % not followed by
// two hex digits stays as it is; '+' is not a space.
std::string PercentDecode(std::string_view text);

// The strict form, for URLs read as Go's net/url reads them: nullopt when a % is not followed by
// two hex digits; '+' becomes a space when `plus_is_space` (query strings and form bodies).
std::optional<std::string> PercentDecodeStrict(std::string_view text, bool plus_is_space);

}  // namespace tfplugin::base
