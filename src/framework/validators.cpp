/*
 * Builds the attribute checks behind the typed handles. Each factory wraps one immutable validator
 * in a shared pointer, and its Validate reads the configured value, returns silently when the
 * value passes or is of another kind, and otherwise adds a single attribute error at the request's
 * path. Length and number ranges share one class and differ only in the function that measures the
 * value. The error text reuses Description, so the rule and the message cannot drift apart.
 */
#include "framework/validators.h"

#include <optional>
#include <utility>

namespace tfplugin::framework {

namespace {

// Escapes only quotes and backslashes, so a"b comes out as "a\"b"; other bytes, line breaks
// included, pass through unchanged.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Works on bytes without checking that they are valid UTF-8. "é" is C3 A9: C3 counts, A9 is a
// continuation byte, so the result is 1.
int64_t CountCharacters(const std::string& s) {
  int64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte but a continuation byte starts a character
  }
  return n;
}

// A whole number measured from the value (none: not this validator's kind of value) within
// [min, max].
class InRange final : public AttributeValidator {
 public:
  using Measure = std::optional<int64_t> (*)(const Value& v);
  InRange(std::string summary, std::string what, Measure measure, int64_t min, int64_t max)
      : summary_(std::move(summary)),
        what_(std::move(what)),
        measure_(measure),
        min_(min),
        max_(max) {}
  std::string Description() const override {
    return what_ + " must be between " + std::to_string(min_) + " and " + std::to_string(max_);
  }
  void Validate(const ValidateAttributeRequest& req,
                ValidateAttributeResponse& resp) const override {
    const std::optional<int64_t> n = measure_(req.config_value);
    // Both ends are inclusive. With StringLengthBetween(1, 64), "" measures 0 and fails, while 64
    // characters pass.
    if (!n || (*n >= min_ && *n <= max_)) return;
    resp.diagnostics.AddAttributeError(
        req.path, summary_,
        "Attribute " + req.path.String() + " " + Description() + ", got: " + std::to_string(*n));
  }

 private:
  const std::string summary_;
  const std::string what_;
  // A plain function pointer, so the lambdas that the factories pass must capture nothing.
  const Measure measure_;
  const int64_t min_;
  const int64_t max_;
};

class OneOf final : public AttributeValidator {
 public:
  explicit OneOf(std::vector<std::string> values) : values_(std::move(values)) {}
  std::string Description() const override {
    std::string list;
    // A quoted word is never empty, so the list is empty only before the first one: ["a" "b"].
    for (const auto& v : values_) list += (list.empty() ? "" : " ") + Quoted(v);
    return "value must be one of: [" + list + "]";
  }
  void Validate(const ValidateAttributeRequest& req,
                ValidateAttributeResponse& resp) const override {
    if (!req.config_value.IsString()) return;
    // The match is exact, case included; with no words configured, every string is refused.
    for (const auto& v : values_) {
      if (v == req.config_value.AsString()) return;
    }
    resp.diagnostics.AddAttributeError(req.path, "Invalid Attribute Value Match",
                                       "Attribute " + req.path.String() + " " + Description() +
                                           ", got: " + Quoted(req.config_value.AsString()));
  }

 private:
  const std::vector<std::string> values_;
};

}  // namespace

StringValidator StringLengthBetween(int64_t min, int64_t max) {
  auto length = [](const Value& v) -> std::optional<int64_t> {
    if (!v.IsString()) return std::nullopt;
    return CountCharacters(v.AsString());
  };
  return {std::make_shared<InRange>("Invalid Attribute Value Length", "string length", length, min,
                                    max)};
}
StringValidator StringOneOf(std::vector<std::string> values) {
  return {std::make_shared<OneOf>(std::move(values))};
}
Int64Validator Int64Between(int64_t min, int64_t max) {
  auto number = [](const Value& v) -> std::optional<int64_t> {
    if (!v.IsNumber()) return std::nullopt;
    return v.AsNumber();
  };
  return {std::make_shared<InRange>("Invalid Attribute Value", "value", number, min, max)};
}

}  // namespace tfplugin::framework
