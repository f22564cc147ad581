/*
 * Turns JSON text into a framework value by parsing it whole, then walking the parsed tree and the
 * schema type side by side. The walk recurses into lists and objects and carries the path of the
 * current spot. The first mismatch ends it: path and reason go into one shared DecodeFailure, and
 * nullopt passes up through the levels until DecodeJSON turns it into a diagnostic.
 */
#include "framework/internal/json_state.h"

#include <nlohmann/json.hpp>

#include "framework/internal/decode_failure.h"
#include "framework/internal/number.h"

namespace tfplugin::framework {

namespace {

using nlohmann::json;

std::optional<Value> Convert(const json& j, const Type& type, const Path& path,
                             std::optional<DecodeFailure>& failure) {
  auto fail = [&](std::string reason, bool number = false) -> std::optional<Value> {
    failure = DecodeFailure{path, std::move(reason), number};
    return std::nullopt;
  };
  // Null fits every type, so it is settled before the kind is looked at; whether an attribute may
  // be null is not decided here.
  if (j.is_null()) return Value::Null();
  switch (type.kind()) {
    case Type::Kind::kString:
      if (!j.is_string()) return fail("a string is required");
      return Value::String(j.get<std::string>());
    case Type::Kind::kBool:
      if (!j.is_boolean()) return fail("a bool is required");
      return Value::Bool(j.get<bool>());
    case Type::Kind::kNumber: {
      // The unsigned test must come first, since the library's is_number_integer is also true for
      // unsigned numbers. 9223372036854775808 is one above the int64 maximum and would turn
      // negative in the cast.
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return fail(std::to_string(u), true);
        }
        return Value::Number(static_cast<int64_t>(u));
      }
      if (j.is_number_integer()) return Value::Number(j.get<int64_t>());
      if (j.is_number_float()) {
        int64_t v;
        double d = j.get<double>();
        if (!DoubleToInt64(d, v)) return fail(FormatDouble(d), true);
        return Value::Number(v);
      }
      if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        int64_t v;
        switch (ParseDecimalInt64(s, v)) {
          case DecimalParse::kOk:
            return Value::Number(v);
          case DecimalParse::kMalformed:
            return fail("\"" + s + "\" is not a number");
          default:
            // With the number flag set, the reason is the number's bare text, not a sentence.
            return fail(s, true);
        }
      }
      return fail("a number is required");
    }
    case Type::Kind::kList: {
      if (!j.is_array()) return fail("a list is required");
      Value::List list;
      list.reserve(j.size());
      for (size_t i = 0; i < j.size(); ++i) {
        auto e = Convert(j[i], type.element(), path.AtListIndex(static_cast<int64_t>(i)), failure);
        if (!e) return std::nullopt;
        list.push_back(std::move(*e));
      }
      return Value::MakeList(std::move(list));
    }
    case Type::Kind::kObject: {
      if (!j.is_object()) return fail("an object is required");
      Value::Object obj;
      // Walks the type's attributes, not the JSON's keys: for attributes a and b, {"a":1,"old":2}
      // gives a = 1 and b = null.
      for (const auto& [name, t] : type.attributes()) {
        auto it = j.find(name);
        if (it == j.end()) {
          obj.emplace(name, Value::Null());
          continue;
        }
        auto v = Convert(*it, t, path.empty() ? Path::Root(name) : path.AtName(name), failure);
        if (!v) return std::nullopt;
        obj.emplace(name, std::move(*v));
      }
      return Value::MakeObject(std::move(obj));
    }
  }
  return fail("unsupported type");
}

}  // namespace

std::optional<Value> DecodeJSON(std::string_view text, const Type& type, Diagnostics& diags) {
  // With exceptions off, a syntax error or text left after the value yields a discarded result.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    diags.AddError("Invalid JSON Value", "A JSON value received from Terraform is not valid JSON.");
    return std::nullopt;
  }
  std::optional<DecodeFailure> failure;
  auto v = Convert(j, type, Path(), failure);
  if (v) return v;
  AddDecodeFailure(failure, "Invalid JSON Value",
                   "A JSON value received from Terraform does not fit the schema", diags);
  return std::nullopt;
}

}  // namespace tfplugin::framework
