/*
 * Implements type descriptions, generic values and the functions that relate the two. Types are
 * trees whose nested nodes are immutable and shared, while a value holds its children directly in
 * its variant. Because a value does not know its type, Conforms walks both trees side by side.
 * Functions that look inside nested data call themselves for each child, so their depth follows
 * the nesting of the data.
 */
#include "framework/value.h"

#include <nlohmann/json.hpp>

namespace tfplugin::framework {

namespace {
// One lasting empty map, so that attributes() can return a reference for kinds that have none.
const Type::Attributes& EmptyAttributes() {
  static const Type::Attributes kEmpty;
  return kEmpty;
}
}  // namespace

Type Type::String() { return Type(Kind::kString); }
Type Type::Number() { return Type(Kind::kNumber); }
Type Type::Bool() { return Type(Kind::kBool); }

// Only this factory sets element_, which is why element() may be dereferenced on lists alone.
Type Type::List(Type element) {
  Type t(Kind::kList);
  t.element_ = std::make_shared<const Type>(std::move(element));
  return t;
}

Type Type::Object(Attributes attributes) {
  Type t(Kind::kObject);
  t.attributes_ = std::make_shared<const Attributes>(std::move(attributes));
  return t;
}

const Type::Attributes& Type::attributes() const {
  return attributes_ ? *attributes_ : EmptyAttributes();
}

// Nested types are written in place: a list of objects with a bool "a" gives
// ["list",["object",{"a":"bool"}]]. Attributes come from a sorted map, so equal types give
// identical text.
std::string Type::ToJSON() const {
  switch (kind_) {
    case Kind::kString:
      return "\"string\"";
    case Kind::kNumber:
      return "\"number\"";
    case Kind::kBool:
      return "\"bool\"";
    case Kind::kList:
      return "[\"list\"," + element().ToJSON() + "]";
    case Kind::kObject: {
      std::string out = "[\"object\",{";
      bool first = true;
      for (const auto& [name, type] : attributes()) {
        if (!first) out += ",";
        first = false;
        // Going through the JSON library escapes quotes and backslashes in the name; by default
        // dump() throws if the name is not valid UTF-8.
        out += nlohmann::json(name).dump() + ":" + type.ToJSON();
      }
      return out + "}]";
    }
  }
  return "\"dynamic\"";
}

std::string Type::FriendlyName() const {
  switch (kind_) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kList:
      return "list of " + element().FriendlyName();
    case Kind::kObject:
      return "object";
  }
  return "dynamic";
}

bool operator==(const Type& a, const Type& b) {
  // Comparing kinds first guarantees that both sides are lists before element() is read below.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Type::Kind::kList:
      return a.element() == b.element();
    case Type::Kind::kObject:
      // Map equality compares names and then types, coming back to this operator for nested ones.
      return a.attributes() == b.attributes();
    default:
      return true;
  }
}

Value Value::Unknown() {
  Value v;
  v.v_ = UnknownTag{};
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}
Value Value::Number(int64_t n) {
  Value v;
  v.v_ = n;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}
Value Value::MakeList(List elements) {
  Value v;
  v.v_ = std::move(elements);
  return v;
}
Value Value::MakeObject(Object attributes) {
  Value v;
  v.v_ = std::move(attributes);
  return v;
}

// Returns a copy, so the result stays valid after the object is gone. A caller cannot tell a
// missing attribute from one that is null, and an unknown object also yields null, not unknown.
Value Value::Attribute(const std::string& name) const {
  if (!IsObject()) return Value();
  const auto& obj = AsObject();
  auto it = obj.find(name);
  return it == obj.end() ? Value() : it->second;
}

// Searches depth first and stops at the first unknown. Null and empty containers hold none.
bool Value::ContainsUnknown() const {
  if (IsUnknown()) return true;
  if (IsList()) {
    for (const auto& e : AsList()) {
      if (e.ContainsUnknown()) return true;
    }
  }
  if (IsObject()) {
    for (const auto& [name, e] : AsObject()) {
      if (e.ContainsUnknown()) return true;
    }
  }
  return false;
}

std::string Value::DebugString() const {
  if (IsNull()) return "null";
  if (IsUnknown()) return "(unknown)";
  if (IsBool()) return AsBool() ? "true" : "false";
  if (IsNumber()) return std::to_string(AsNumber());
  // The replace handler substitutes U+FFFD for invalid UTF-8 where the default would throw, so a
  // malformed string can still be shown in a message.
  if (IsString())
    return nlohmann::json(AsString())
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (IsList()) {
    std::string out = "[";
    for (size_t i = 0; i < AsList().size(); ++i) {
      if (i) out += ", ";
      out += AsList()[i].DebugString();
    }
    return out + "]";
  }
  // Only an object is left at this point. Its names are written without quotes: {a = 1, b = [true,
  // null]}.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, e] : AsObject()) {
    if (!first) out += ", ";
    first = false;
    out += name + " = " + e.DebugString();
  }
  return out + "}";
}

// Each level puts its position before the reason found below it, as in: element 1: attribute
// "port": a number is required. `why` is left untouched on success.
bool Conforms(const Value& value, const Type& type, std::string* why) {
  if (!value.IsKnown()) return true;
  auto fail = [&](std::string msg) {
    if (why) *why = std::move(msg);
    return false;
  };
  switch (type.kind()) {
    case Type::Kind::kString:
      return value.IsString() ? true : fail("a string is required");
    case Type::Kind::kNumber:
      return value.IsNumber() ? true : fail("a number is required");
    case Type::Kind::kBool:
      return value.IsBool() ? true : fail("a bool is required");
    case Type::Kind::kList: {
      if (!value.IsList()) return fail("a list is required");
      const auto& list = value.AsList();
      for (size_t i = 0; i < list.size(); ++i) {
        // A local string collects the nested reason, so the recursion works the same whether or
        // not the caller passed `why`.
        std::string inner;
        if (!Conforms(list[i], type.element(), &inner)) {
          return fail("element " + std::to_string(i) + ": " + inner);
        }
      }
      return true;
    }
    case Type::Kind::kObject: {
      if (!value.IsObject()) return fail("an object is required");
      const auto& obj = value.AsObject();
      const auto& attrs = type.attributes();
      // Extra names are looked for before missing ones, so an object with both faults reports the
      // extra one. Passing both loops means the two sets of names are equal.
      for (const auto& [name, e] : obj) {
        if (!attrs.count(name)) return fail("unsupported attribute \"" + name + "\"");
      }
      for (const auto& [name, t] : attrs) {
        auto it = obj.find(name);
        // The key itself must be there: an attribute set to null passes, an absent one does not.
        if (it == obj.end()) return fail("attribute \"" + name + "\" is required");
        std::string inner;
        if (!Conforms(it->second, t, &inner)) {
          return fail("attribute \"" + name + "\": " + inner);
        }
      }
      return true;
    }
  }
  return fail("unsupported type");
}

// Fills one level only: for attributes a (string) and b (object) the result is {a = null, b =
// null}, with b not expanded. The result is a known object, which differs from a null one, and it
// conforms to `type`.
Value NullObject(const Type& type) {
  if (type.kind() != Type::Kind::kObject) return Value::Null();
  Value::Object obj;
  for (const auto& [name, t] : type.attributes()) obj[name] = Value::Null();
  return Value::MakeObject(std::move(obj));
}

}  // namespace tfplugin::framework
