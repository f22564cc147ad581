/*
 * Converts between generic values and the typed fields of models, and reads or edits the value a
 * Data holds. The scalar conversions are what the model tables in the header call for each bound
 * field, and mismatches become diagnostics naming the path. Every change made here to a Data goes
 * through SetValue, which checks the complete new value before storing it, so a refused change
 * leaves the old value in place.
 */
#include "framework/model.h"

namespace tfplugin::framework {

namespace model_detail {

namespace {
void AddConversionError(const Path& path, const std::string& what, Diagnostics& diags) {
  diags.AddAttributeError(path, "Value Conversion Error",
                          "The value of \"" + path.String() + "\" does not fit the model: " + what +
                              ". This is a fault in the provider; please report it.");
}

// Shared body of the scalar reads; `is` and `get` are member pointers for the kind test and the
// matching getter. Null and unknown are handled first because they fit a field of any kind. On a
// mismatch `out` keeps what it held and only a diagnostic is added, so callers must look at the
// diagnostics before using the model.
template <typename Out, typename Pred, typename Get>
void Convert(const Value& v, const Path& path, Out& out, Diagnostics& diags, Pred is, Get get,
             const char* kind) {
  if (v.IsNull()) {
    out = Out::Null();
  } else if (v.IsUnknown()) {
    out = Out::Unknown();
  } else if ((v.*is)()) {
    out = Out::Known((v.*get)());
  } else {
    AddConversionError(path, std::string("expected a ") + kind + ", got " + v.DebugString(), diags);
  }
}
}  // namespace

void FromValue(const Value& v, const Path& path, StringValue& out, Diagnostics& diags) {
  Convert(v, path, out, diags, &Value::IsString, &Value::AsString, "string");
}
void FromValue(const Value& v, const Path& path, Int64Value& out, Diagnostics& diags) {
  Convert(v, path, out, diags, &Value::IsNumber, &Value::AsNumber, "number");
}
void FromValue(const Value& v, const Path& path, BoolValue& out, Diagnostics& diags) {
  Convert(v, path, out, diags, &Value::IsBool, &Value::AsBool, "bool");
}

// Null and unknown are mapped here, so `make` runs only on a known value.
template <typename T, typename Make>
Value ToGeneric(const AttributeValue<T>& v, Make make) {
  if (v.IsNull()) return Value::Null();
  if (v.IsUnknown()) return Value::Unknown();
  return make(v.Get());
}

Value ToValue(const StringValue& v) {
  return ToGeneric(v, [](const std::string& s) { return Value::String(s); });
}
Value ToValue(const Int64Value& v) { return ToGeneric(v, Value::Number); }
Value ToValue(const BoolValue& v) { return ToGeneric(v, Value::Bool); }

// Gives the templates in the header a way to reach AddConversionError, which is local to this
// source file.
void AddListError(const Path& path, const std::string& what, Diagnostics& diags) {
  AddConversionError(path, what, diags);
}

void AddObjectError(const Path& path, const std::string& what, Diagnostics& diags) {
  // An empty path is the root object: there is no attribute to attach the error to, so it is
  // reported as a general one.
  if (path.empty()) {
    diags.AddError("Value Conversion Error",
                   "The object does not fit the model: " + what +
                       ". This is a fault in the provider; please report it.");
  } else {
    AddConversionError(path, what, diags);
  }
}

}  // namespace model_detail

Diagnostics Data::SetValue(Value value) {
  Diagnostics diags;
  // Without a schema there is nothing to check against and any value is stored.
  if (schema_) {
    std::string why;
    if (!Conforms(value, schema_->type, &why)) {
      diags.AddError("Value Conversion Error",
                     "The new value does not fit the schema: " + why +
                         ". This is a fault in the provider; please report it.");
      return diags;
    }
  }
  raw_ = std::move(value);
  return diags;
}

Diagnostics Data::RequiredNulls(const std::string& summary) const {
  if (!schema_) return {};
  // The qualifier is needed: inside the class the member of the same name hides the free function.
  return framework::RequiredNulls(*schema_, raw_, summary);
}

Value Data::GetAttribute(const Path& path) const {
  Value current = raw_;
  for (const auto& step : path.steps()) {
    if (const auto* name = std::get_if<Path::AttributeName>(&step)) {
      current = current.Attribute(name->name);
    } else if (const auto* idx = std::get_if<Path::ElementKeyInt>(&step)) {
      if (!current.IsList() || idx->index < 0 ||
          static_cast<size_t>(idx->index) >= current.AsList().size()) {
        return Value::Null();
      }
      // The element lives inside `current`, so it is copied out before `current` is overwritten.
      Value next = current.AsList()[static_cast<size_t>(idx->index)];
      current = std::move(next);
    } else {
      return Value::Null();
    }
  }
  return current;
}

namespace {
// Consumes one path step per call and assigns once all are used up; an empty path therefore
// replaces `target` itself. Nothing is created on the way: a missing attribute, or index 2 in a
// list of two elements, fails with the reason in `why`, and `target` is then unchanged.
bool SetAt(Value& target, const std::vector<Path::Step>& steps, size_t i, Value value,
           std::string& why) {
  if (i == steps.size()) {
    target = std::move(value);
    return true;
  }
  if (const auto* name = std::get_if<Path::AttributeName>(&steps[i])) {
    // A null or unknown object below the root is refused as well; it is not expanded into
    // attributes.
    if (!target.IsObject()) {
      why = "\"" + name->name + "\" is not inside a known object";
      return false;
    }
    auto& obj = target.AsObject();
    auto it = obj.find(name->name);
    if (it == obj.end()) {
      why = "the schema has no attribute \"" + name->name + "\"";
      return false;
    }
    return SetAt(it->second, steps, i + 1, std::move(value), why);
  }
  if (const auto* idx = std::get_if<Path::ElementKeyInt>(&steps[i])) {
    if (!target.IsList() || idx->index < 0 ||
        static_cast<size_t>(idx->index) >= target.AsList().size()) {
      why = "list element " + std::to_string(idx->index) + " does not exist";
      return false;
    }
    return SetAt(target.AsList()[static_cast<size_t>(idx->index)], steps, i + 1, std::move(value),
                 why);
  }
  why = "map keys are not supported";
  return false;
}
}  // namespace

Diagnostics Data::SetAttribute(const Path& path, Value value) {
  Diagnostics diags;
  // The edit is made on a copy, so a failure in SetAt or in the schema check leaves `raw_` as it
  // was.
  Value next = raw_;
  // Only a null root is expanded, since SetAt needs existing attributes to descend into. Without a
  // schema the attribute names are not known, and a non-empty path then fails.
  if (next.IsNull() && schema_) next = NullObject(schema_->type);
  std::string why;
  if (!SetAt(next, path.steps(), 0, std::move(value), why)) {
    diags.AddAttributeError(path, "Value Conversion Error",
                            "Cannot set \"" + path.String() + "\": " + why +
                                ". This is a fault in the provider; please report it.");
    return diags;
  }
  Diagnostics set = SetValue(std::move(next));
  // SetValue reports against the whole object; its errors are added again under `path` so that
  // they point at the attribute being set.
  for (const auto& d : set) {
    diags.AddAttributeError(path, d.summary, d.detail);
  }
  return diags;
}

}  // namespace tfplugin::framework
