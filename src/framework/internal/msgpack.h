// Terraform's msgpack encoding of values, driven by the schema type.
//
// Decoding accepts every form Terraform may send: nil for null, any extension type as unknown
// (refinements are ignored), numbers as any msgpack integer, float or decimal string (they must
// be whole and fit 64 bits), bin as well as str for strings, and objects as maps holding exactly
// the type's attributes in any order. Encoding writes null as nil, unknown as d4 00 00, numbers
// in their smallest integer form and objects with every attribute, sorted by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/diagnostics.h"
#include "framework/value.h"

namespace tfplugin::framework {

// Decodes `bytes` as one value of `type`; trailing bytes are an error. Malformed input yields
// error diagnostics and nullopt, never a crash. Thread-safe.
std::optional<Value> DecodeMsgpack(std::string_view bytes, const Type& type, Diagnostics& diags);

// Encodes `value` as `type`. A value that does not fit the type yields error diagnostics and
// nullopt. Thread-safe.
std::optional<std::string> EncodeMsgpack(const Value& value, const Type& type, Diagnostics& diags);

}  // namespace tfplugin::framework
