// The JSON form of values: how Terraform stores state (UpgradeResourceState's raw_state.json)
// and the JSON alternative of a DynamicValue.
#pragma once

#include <optional>
#include <string_view>

#include "framework/diagnostics.h"
#include "framework/value.h"

namespace tfplugin::framework {

// Decodes JSON text as a value of `type`. Object attributes the type does not know are
// ignored and missing ones become null, as state written by an older schema requires. Numbers
// may be JSON numbers or strings holding a number; they must be whole and fit 64 bits.
// Malformed input yields error diagnostics and nullopt. Thread-safe.
std::optional<Value> DecodeJSON(std::string_view json, const Type& type, Diagnostics& diags);

}  // namespace tfplugin::framework
