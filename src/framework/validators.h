// Attribute validators: checks of one configured value that Terraform's type system cannot
// express (a length, a set of allowed words, a range). Put on an attribute of the matching kind:
//
//   {"name", StringAttribute{.required = true, .validators = {StringLengthBetween(1, 64)}}}
//
// Validation runs each of an attribute's validators, in order, on every known configured value
// of it (inside each element of a list nested attribute too); null and unknown values are never
// validated, as an unknown one may still become anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/diagnostics.h"
#include "framework/value.h"

namespace tfplugin::framework {

// What a validator sees: one attribute's configured value, known, of the attribute's type.
struct ValidateAttributeRequest {
  Path path;
  const Value& config_value;
};

struct ValidateAttributeResponse {
  Diagnostics diagnostics{};
};

// An attribute validator. Implementations are immutable and shared between threads.
class AttributeValidator {
 public:
  virtual ~AttributeValidator() = default;
  virtual std::string Description() const = 0;
  virtual void Validate(const ValidateAttributeRequest& req,
                        ValidateAttributeResponse& resp) const = 0;
};

// Typed handles, so that a validator meant for one kind of attribute cannot be put on another.
struct StringValidator {
  std::shared_ptr<const AttributeValidator> impl;
};
struct Int64Validator {
  std::shared_ptr<const AttributeValidator> impl;
};
struct BoolValidator {
  std::shared_ptr<const AttributeValidator> impl;
};

// The string's length in characters (UTF-8 code points, not bytes) is within [min, max].
StringValidator StringLengthBetween(int64_t min, int64_t max);
// The string is exactly one of `values`.
StringValidator StringOneOf(std::vector<std::string> values);
// The number is within [min, max].
Int64Validator Int64Between(int64_t min, int64_t max);

}  // namespace tfplugin::framework
