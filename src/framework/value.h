// Terraform values as the provider sees them: a type system of string, number, bool, list and
// object, generic values that are null, unknown or known, and the typed attribute values that
// models hold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tfplugin::framework {

// The type of a value. Immutable and cheap to copy (nested types are shared).
class Type {
 public:
  enum class Kind { kString, kNumber, kBool, kList, kObject };
  using Attributes = std::map<std::string, Type>;

  static Type String();
  static Type Number();
  static Type Bool();
  static Type List(Type element);
  static Type Object(Attributes attributes);

  Kind kind() const { return kind_; }
  // Element type of a list; must only be called on lists.
  const Type& element() const { return *element_; }
  // Attribute types of an object (sorted by name); empty for other kinds.
  const Attributes& attributes() const;

  // Terraform's type JSON, compact: "string", ["list","number"], ["object",{"a":"bool"}].
  std::string ToJSON() const;
  // Readable form for messages: string, number, bool, list of ..., object.
  std::string FriendlyName() const;

  friend bool operator==(const Type& a, const Type& b);

 private:
  explicit Type(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::shared_ptr<const Type> element_;
  std::shared_ptr<const Attributes> attributes_;
};

// A generic Terraform value: null, unknown, or a known bool, number (always a 64-bit integer in
// this provider), string, list or object. A value carries no type; the schema gives it one when
// it is encoded or checked. Null, an empty list and an empty object are three different values.
class Value {
 public:
  using List = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Unknown();
  static Value Bool(bool b);
  static Value Number(int64_t n);
  static Value String(std::string s);
  static Value MakeList(List elements);
  static Value MakeObject(Object attributes);

  bool IsNull() const { return std::holds_alternative<NullTag>(v_); }
  bool IsUnknown() const { return std::holds_alternative<UnknownTag>(v_); }
  bool IsKnown() const { return !IsNull() && !IsUnknown(); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsNumber() const { return std::holds_alternative<int64_t>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsList() const { return std::holds_alternative<List>(v_); }
  bool IsObject() const { return std::holds_alternative<Object>(v_); }

  // Payload accessors; each must only be called when the matching Is* holds.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsNumber() const { return std::get<int64_t>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // The attribute of a known object, or null when this is not a known object or lacks it.
  Value Attribute(const std::string& name) const;
  // Whether this value or anything inside it is unknown.
  bool ContainsUnknown() const;
  // Readable form for diagnostics: "x" for strings, 12, true, null, (unknown), [..], {..}.
  std::string DebugString() const;

  // Deep equality. Unknown equals unknown here; planning treats that as "no known difference".
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  struct NullTag {
    friend bool operator==(NullTag, NullTag) { return true; }
  };
  struct UnknownTag {
    friend bool operator==(UnknownTag, UnknownTag) { return true; }
  };
  std::variant<NullTag, UnknownTag, bool, int64_t, std::string, List, Object> v_;
};

// Whether `value` has the shape of `type`: null and unknown fit every type, objects must carry
// exactly the type's attributes. On failure `why` (if given) names the first mismatch.
bool Conforms(const Value& value, const Type& type, std::string* why = nullptr);

// A value of type `type` whose object attributes are all null (lists and primitives: null).
Value NullObject(const Type& type);

// Typed attribute values held by models. Each is null, unknown or known; the payload of a null
// or unknown value reads as "", 0 or false. Plain values, safe to copy between threads.
template <typename T>
class AttributeValue {
 public:
  AttributeValue() = default;  // null
  static AttributeValue Null() { return AttributeValue(); }
  static AttributeValue Unknown() {
    AttributeValue v;
    v.state_ = State::kUnknown;
    return v;
  }
  static AttributeValue Known(T value) {
    AttributeValue v;
    v.state_ = State::kKnown;
    v.value_ = std::move(value);
    return v;
  }

  bool IsNull() const { return state_ == State::kNull; }
  bool IsUnknown() const { return state_ == State::kUnknown; }
  bool IsKnown() const { return state_ == State::kKnown; }
  // The payload; T{} ("", 0, false) when null or unknown.
  const T& Get() const { return value_; }

  friend bool operator==(const AttributeValue& a, const AttributeValue& b) {
    return a.state_ == b.state_ && a.value_ == b.value_;
  }

 private:
  enum class State { kNull, kUnknown, kKnown };
  State state_ = State::kNull;
  T value_{};
};

class StringValue : public AttributeValue<std::string> {
 public:
  using AttributeValue::AttributeValue;
  StringValue(AttributeValue v) : AttributeValue(std::move(v)) {}  // NOLINT: implicit by design
  const std::string& ValueString() const { return Get(); }
};

class Int64Value : public AttributeValue<int64_t> {
 public:
  using AttributeValue::AttributeValue;
  Int64Value(AttributeValue v) : AttributeValue(std::move(v)) {}  // NOLINT: implicit by design
  int64_t ValueInt64() const { return Get(); }
};

class BoolValue : public AttributeValue<bool> {
 public:
  using AttributeValue::AttributeValue;
  BoolValue(AttributeValue v) : AttributeValue(std::move(v)) {}  // NOLINT: implicit by design
  bool ValueBool() const { return Get(); }
};

// Shorthands that read like the values they make.
inline StringValue StringNull() { return StringValue::Null(); }
inline StringValue StringUnknown() { return StringValue::Unknown(); }
inline StringValue StringKnown(std::string s) { return StringValue::Known(std::move(s)); }
inline Int64Value Int64Null() { return Int64Value::Null(); }
inline Int64Value Int64Unknown() { return Int64Value::Unknown(); }
inline Int64Value Int64Known(int64_t n) { return Int64Value::Known(n); }
inline BoolValue BoolNull() { return BoolValue::Null(); }
inline BoolValue BoolUnknown() { return BoolValue::Unknown(); }
inline BoolValue BoolKnown(bool b) { return BoolValue::Known(b); }

}  // namespace tfplugin::framework
