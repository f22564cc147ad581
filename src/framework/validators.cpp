#include "framework/validators.h"

#include <utility>

namespace tfplugin::framework {

namespace {

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int64_t CountCharacters(const std::string& s) {
  int64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte but a continuation byte starts a character
  }
  return n;
}

class LengthBetween final : public AttributeValidator {
 public:
  LengthBetween(int64_t min, int64_t max) : min_(min), max_(max) {}
  std::string Description() const override {
    return "string length must be between " + std::to_string(min_) + " and " + std::to_string(max_);
  }
  void Validate(const ValidateAttributeRequest& req,
                ValidateAttributeResponse& resp) const override {
    if (!req.config_value.IsString()) return;
    const int64_t n = CountCharacters(req.config_value.AsString());
    if (n >= min_ && n <= max_) return;
    resp.diagnostics.AddAttributeError(
        req.path, "Invalid Attribute Value Length",
        "Attribute " + req.path.String() + " " + Description() + ", got: " + std::to_string(n));
  }

 private:
  const int64_t min_;
  const int64_t max_;
};

class OneOf final : public AttributeValidator {
 public:
  explicit OneOf(std::vector<std::string> values) : values_(std::move(values)) {}
  std::string Description() const override {
    std::string list;
    for (const auto& v : values_) list += (list.empty() ? "" : " ") + Quoted(v);
    return "value must be one of: [" + list + "]";
  }
  void Validate(const ValidateAttributeRequest& req,
                ValidateAttributeResponse& resp) const override {
    if (!req.config_value.IsString()) return;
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

class Between final : public AttributeValidator {
 public:
  Between(int64_t min, int64_t max) : min_(min), max_(max) {}
  std::string Description() const override {
    return "value must be between " + std::to_string(min_) + " and " + std::to_string(max_);
  }
  void Validate(const ValidateAttributeRequest& req,
                ValidateAttributeResponse& resp) const override {
    if (!req.config_value.IsNumber()) return;
    const int64_t n = req.config_value.AsNumber();
    if (n >= min_ && n <= max_) return;
    resp.diagnostics.AddAttributeError(
        req.path, "Invalid Attribute Value",
        "Attribute " + req.path.String() + " " + Description() + ", got: " + std::to_string(n));
  }

 private:
  const int64_t min_;
  const int64_t max_;
};

}  // namespace

StringValidator StringLengthBetween(int64_t min, int64_t max) {
  return {std::make_shared<LengthBetween>(min, max)};
}
StringValidator StringOneOf(std::vector<std::string> values) {
  return {std::make_shared<OneOf>(std::move(values))};
}
Int64Validator Int64Between(int64_t min, int64_t max) {
  return {std::make_shared<Between>(min, max)};
}

}  // namespace tfplugin::framework
