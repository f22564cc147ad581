// Small string helpers shared by the floors: ASCII case folding and percent decoding.
#pragma once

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

}  // namespace tfplugin::base
