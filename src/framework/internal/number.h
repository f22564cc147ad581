// Number forms Terraform may send for a whole-number attribute: decimal text of any precision
// and floating point values, narrowed to int64 exactly or refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tfplugin::framework {

enum class DecimalParse { kOk, kMalformed, kNotWhole, kOutOfRange };

// Parses [+-]digits[.digits][(e|E)[+-]digits] exactly (no rounding): "1.0e3" is 1000, "1.5" is
// not whole, "9223372036854775808" is out of range.
DecimalParse ParseDecimalInt64(std::string_view s, int64_t& out);

// A finite, whole double within int64's range; false otherwise.
bool DoubleToInt64(double d, int64_t& out);

// Shortest round-tripping text of a double, for messages.
std::string FormatDouble(double d);

}  // namespace tfplugin::framework
