// JSON reading and writing with the rules of the management API.
//
// Reading: exactly one value with only whitespace around it; member names matched to keys without
// regard to letter case; strict types (an integer must be written without fraction or exponent and
// fit in 64 signed bits); null leaves a plain field as it was and empties a nullable one.
// Writing: compact, members in ascending order, "<", ">", "&", U+2028 and U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tfplugin::net {

// The JSON reader reports its failures as base errors.
using base::Error;
using base::ErrorKind;
using base::Ok;
using base::Result;
using base::Status;

// A parsed JSON document. Object members keep document order, duplicates included. Strings hold
// valid UTF-8 (invalid input bytes and unpaired surrogate escapes became U+FFFD); numbers keep the
// literal text as written. Value type, thread-compatible.
class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  ~JsonValue();  // not recursive, whatever the nesting
  static JsonValue Bool(bool b);
  static JsonValue Number(std::string literal);
  static JsonValue String(std::string s);
  static JsonValue Array(std::vector<JsonValue> items);
  static JsonValue Object(std::vector<Member> members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool boolean() const { return bool_; }
  // The string's contents, or a number's literal text.
  const std::string& text() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // "null", "bool", "number", "string", "array" or "object".
  std::string_view type_name() const;

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Parses `text`, which must hold exactly one JSON value with optional whitespace around it.
// Nesting deeper than 10000 levels is refused. Errors are of kind kJSON.
Result<JsonValue> ParseJson(std::string_view text);

// True when a member name matches a key, ignoring letter case the way the API's own decoder does
// (ASCII case, plus the Kelvin sign, long s and dotted/dotless i folding onto ASCII letters).
bool KeysMatch(std::string_view member_name, std::string_view key);

// ---- Reading into C++ targets. Building blocks for DecodeJson; records provide an overload
// `Status ReadJson(const JsonValue&, Record&)` (found by argument-dependent lookup) that calls
// ReadObject. Errors name the failing member only once DecodeJson has finished them.

Status ReadJson(const JsonValue& v, std::string& out);
Status ReadJson(const JsonValue& v, bool& out);
Status ReadJson(const JsonValue& v, std::int64_t& out);

// Null makes the optional empty; anything else is read into it (into the existing value if any).
template <class T>
Status ReadJson(const JsonValue& v, std::optional<T>& out);
// Null empties the list; an array is read element by element; anything else fails.
template <class T>
Status ReadJson(const JsonValue& v, std::vector<T>& out);

// One member of a record: its JSON key and the C++ member it fills.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};
template <class T, class M>
constexpr Field<T, M> MakeField(std::string_view key, M T::*member) {
  return {key, member};
}

// Reads an object (or null, which fills nothing) into `out`: each member whose name matches one of
// the fields' keys is read into that field, in document order; other members are ignored.
template <class T, class... M>
Status ReadObject(const JsonValue& v, T& out, const Field<T, M>&... fields);

// Parses `text` and reads it into `target`. Errors are of kind kJSON: a syntax error as the parser
// words it ("unexpected end of JSON input"), a type error as "json: cannot unmarshal string into
// field tokens[0].is_active of type bool".
template <class T>
Status DecodeJson(std::string_view text, T& target);

// ---- Writing.

// A scalar member of a request body: null, boolean, 64-bit integer or string.
class JsonScalar {
 public:
  JsonScalar() = default;  // null
  JsonScalar(std::nullptr_t) {}
  JsonScalar(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  JsonScalar(I i) : v_(static_cast<std::int64_t>(i)) {}
  JsonScalar(std::string s) : v_(std::move(s)) {}
  JsonScalar(std::string_view s) : v_(std::string(s)) {}
  JsonScalar(const char* s) : v_(std::string(s)) {}

  const std::variant<std::nullptr_t, bool, std::int64_t, std::string>& value() const { return v_; }
  bool operator==(const JsonScalar&) const = default;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::string> v_{nullptr};
};

// A flat JSON object of scalar members, written with its members in ascending name order whatever
// the order of Set calls. Setting a name again replaces its value. Value type.
class JsonObject {
 public:
  JsonObject& Set(std::string name, JsonScalar value);
  bool Has(std::string_view name) const;
  // The member's value, or nullptr when absent.
  const JsonScalar* Get(std::string_view name) const;
  const std::map<std::string, JsonScalar, std::less<>>& members() const { return members_; }
  // Compact JSON text, e.g. {"a":1,"b":"x\u003cy"}.
  std::string Write() const;

 private:
  std::map<std::string, JsonScalar, std::less<>> members_;
};

// A JSON string literal (with quotes) for `s`, escaped by the writing rules.
std::string QuoteJson(std::string_view s);
// Appends the literal of one scalar.
void AppendJson(std::string& out, const JsonScalar& v);

// ---- Template definitions.

namespace json_internal {
// An error of reading a value of the wrong type, before DecodeJson names its path.
Error TypeMismatch(const JsonValue& v, std::string_view target_type);
// Wraps a member's or element's error with one path segment ("name" or "[3]").
Error AtPath(std::string segment, Error inner);
// Turns a reading error with path segments into its final message.
Error Finish(const Error& e);
}  // namespace json_internal

template <class T>
Status ReadJson(const JsonValue& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  if (!out.has_value()) out.emplace();
  return ReadJson(v, *out);
}

template <class T>
Status ReadJson(const JsonValue& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (v.type() != JsonValue::Type::kArray) return json_internal::TypeMismatch(v, "array");
  const auto& items = v.items();
  out.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    Status st = ReadJson(items[i], out[i]);
    if (!st.ok()) return json_internal::AtPath("[" + std::to_string(i) + "]", st.error());
  }
  return Ok();
}

template <class T, class... M>
Status ReadObject(const JsonValue& v, T& out, const Field<T, M>&... fields) {
  if (v.is_null()) return Ok();
  if (v.type() != JsonValue::Type::kObject) return json_internal::TypeMismatch(v, "object");
  for (const JsonValue::Member& member : v.members()) {
    // Named references rather than a structured binding: clang 14 cannot capture bindings.
    const std::string& name = member.first;
    const JsonValue& value = member.second;
    std::optional<Status> result;
    std::string_view matched_key;
    auto try_field = [&](const auto& f) {
      if (result.has_value() || !KeysMatch(name, f.key)) return;
      matched_key = f.key;
      result = ReadJson(value, out.*(f.member));
    };
    (try_field(fields), ...);
    if (result.has_value() && !result->ok()) {
      return json_internal::AtPath(std::string(matched_key), result->error());
    }
  }
  return Ok();
}

template <class T>
Status DecodeJson(std::string_view text, T& target) {
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  Status st = ReadJson(*parsed, target);
  if (!st.ok()) return json_internal::Finish(st.error());
  return Ok();
}

}  // namespace tfplugin::net
