// Why a value from Terraform did not decode, shared by the msgpack and JSON decoders so that
// both report it alike.
#pragma once

#include <optional>
#include <string>

#include "framework/diagnostics.h"

namespace tfplugin::framework {

// `number` marks a well-formed number that does not fit int64, which is the user's doing rather
// than a malformed message.
struct DecodeFailure {
  Path path;
  std::string reason;
  bool number = false;
};

// The diagnostic for `failure` (nullopt: a failure that gave no reason): "Invalid Number" at
// the value's path for a number, else `summary` with the detail `lead` + where + reason.
void AddDecodeFailure(const std::optional<DecodeFailure>& failure, const std::string& summary,
                      const std::string& lead, Diagnostics& diags);

}  // namespace tfplugin::framework
