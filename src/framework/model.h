// Binding models to Terraform objects. A model is a plain struct of attribute values whose
// fields are bound to attribute names once, in a table the struct hands out:
//
//   struct zoneModel {
//     StringValue ID;
//     StringValue Name;
//     static const ModelTable<zoneModel>& Fields() {
//       static const ModelTable<zoneModel> table{{"id", &zoneModel::ID}, {"name",
//       &zoneModel::Name}}; return table;
//     }
//   };
//
// Supported field types: StringValue, Int64Value, BoolValue and std::optional<std::vector<E>>
// for a list nested attribute (std::nullopt is a null list) where E is itself a model.
// Reading a config, plan or state into a model and setting a state from it are then one call
// each (Data::Get, Data::Set), with diagnostics for every mismatch.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/diagnostics.h"
#include "framework/schema.h"
#include "framework/value.h"

namespace tfplugin::framework {

namespace model_detail {
// Conversions between generic values and field types; diagnostics name `path`.
void FromValue(const Value& v, const Path& path, StringValue& out, Diagnostics& diags);
void FromValue(const Value& v, const Path& path, Int64Value& out, Diagnostics& diags);
void FromValue(const Value& v, const Path& path, BoolValue& out, Diagnostics& diags);
Value ToValue(const StringValue& v);
Value ToValue(const Int64Value& v);
Value ToValue(const BoolValue& v);
void AddListError(const Path& path, const std::string& what, Diagnostics& diags);
void AddObjectError(const Path& path, const std::string& what, Diagnostics& diags);
}  // namespace model_detail

// The binding of one model type: attribute name → field. Immutable after construction; make
// it once (a function-local static) and share it.
template <typename M>
class ModelTable {
 public:
  struct Field {
    std::string name;
    std::function<void(const Value&, const Path&, M&, Diagnostics&)> read;
    std::function<Value(const M&)> write;

    Field(std::string n, StringValue M::*member) : name(std::move(n)) { BindScalar(member); }
    Field(std::string n, Int64Value M::*member) : name(std::move(n)) { BindScalar(member); }
    Field(std::string n, BoolValue M::*member) : name(std::move(n)) { BindScalar(member); }

    template <typename E>
    Field(std::string n, std::optional<std::vector<E>> M::*member) : name(std::move(n)) {
      read = [member](const Value& v, const Path& path, M& m, Diagnostics& diags) {
        auto& out = m.*member;
        if (v.IsNull()) {
          out.reset();
          return;
        }
        if (v.IsUnknown()) {
          model_detail::AddListError(path, "an unknown list cannot be held by this model", diags);
          return;
        }
        if (!v.IsList()) {
          model_detail::AddListError(path, "expected a list, got " + v.DebugString(), diags);
          return;
        }
        std::vector<E> elements;
        const auto& list = v.AsList();
        elements.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
          E::Fields().Read(list[i], path.AtListIndex(static_cast<int64_t>(i)), elements[i], diags);
        }
        out = std::move(elements);
      };
      write = [member](const M& m) {
        const auto& in = m.*member;
        if (!in) return Value::Null();
        Value::List list;
        list.reserve(in->size());
        for (const E& e : *in) list.push_back(E::Fields().Write(e));
        return Value::MakeList(std::move(list));
      };
    }

   private:
    template <typename F>
    void BindScalar(F M::*member) {
      read = [member](const Value& v, const Path& path, M& m, Diagnostics& diags) {
        model_detail::FromValue(v, path, m.*member, diags);
      };
      write = [member](const M& m) { return model_detail::ToValue(m.*member); };
    }
  };

  ModelTable(std::initializer_list<Field> fields) : fields_(fields) {}

  const std::vector<Field>& fields() const { return fields_; }

  // Reads an object value into `out`. Every attribute of the object must have a field and
  // every field an attribute; a null or unknown object is refused.
  void Read(const Value& object, const Path& path, M& out, Diagnostics& diags) const {
    if (!object.IsObject()) {
      model_detail::AddObjectError(path,
                                   object.IsNull() ? "a null object cannot be read into a model"
                                   : object.IsUnknown()
                                       ? "an unknown object cannot be read into a model"
                                       : "expected an object, got " + object.DebugString(),
                                   diags);
      return;
    }
    const auto& attrs = object.AsObject();
    for (const auto& [name, unused] : attrs) {
      if (!Has(name)) {
        model_detail::AddObjectError(
            path, "the object has attribute \"" + name + "\" that the model does not bind", diags);
      }
    }
    for (const Field& f : fields_) {
      auto it = attrs.find(f.name);
      if (it == attrs.end()) {
        model_detail::AddObjectError(
            path, "the model binds \"" + f.name + "\" that the object does not have", diags);
        continue;
      }
      f.read(it->second, path.empty() ? Path::Root(f.name) : path.AtName(f.name), out, diags);
    }
  }

  // The object value of a model: one attribute per field.
  Value Write(const M& in) const {
    Value::Object obj;
    for (const Field& f : fields_) obj[f.name] = f.write(in);
    return Value::MakeObject(std::move(obj));
  }

 private:
  bool Has(const std::string& name) const {
    for (const Field& f : fields_) {
      if (f.name == name) return true;
    }
    return false;
  }
  std::vector<Field> fields_;
};

// The configuration, plan or state of one provider, resource or data source: a value of the
// schema's object type (or null) together with that schema. Copyable; the schema is shared
// and immutable. Not synchronised: each operation owns its own.
class Data {
 public:
  Data() = default;
  Data(std::shared_ptr<const CompiledSchema> schema, Value raw)
      : schema_(std::move(schema)), raw_(std::move(raw)) {}

  const Value& Raw() const { return raw_; }
  void SetRaw(Value raw) { raw_ = std::move(raw); }
  bool IsNull() const { return raw_.IsNull(); }
  const CompiledSchema* schema() const { return schema_.get(); }

  // Reads the whole object into a model. Diagnostics for a null object and for every
  // attribute the model and the schema disagree on (missing, extra, wrong kind).
  template <typename M>
  Diagnostics Get(M& out) const {
    Diagnostics diags;
    M::Fields().Read(raw_, Path(), out, diags);
    return diags;
  }

  // Replaces the whole object by the model's value. The result must fit the schema; if it does
  // not, nothing changes and the diagnostics say why.
  template <typename M>
  Diagnostics Set(const M& in) {
    return SetValue(M::Fields().Write(in));
  }

  // Replaces the whole object by `value` after checking it against the schema.
  Diagnostics SetValue(Value value);

  // The value at a path (names and list indexes); null when the path leads nowhere.
  Value GetAttribute(const Path& path) const;
  // Sets the value at a path. A null object first becomes an object of null attributes.
  Diagnostics SetAttribute(const Path& path, Value value);

  // An error with `summary` on every Required attribute that holds null (see RequiredNulls in
  // schema.h). Validation refuses such configurations; an operation checks its plan with this
  // anyway before it calls an API, so that a null never turns into an empty value on the wire.
  Diagnostics RequiredNulls(const std::string& summary) const;

  // Makes the state null: a Read that finds the remote object gone calls this.
  void RemoveResource() { raw_ = Value::Null(); }

 private:
  std::shared_ptr<const CompiledSchema> schema_;
  Value raw_;
};

using Config = Data;
using Plan = Data;
using State = Data;

}  // namespace tfplugin::framework
