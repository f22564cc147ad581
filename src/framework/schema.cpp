/*
 * Compiles a declared schema into the specs used afterwards, and supplies the stock plan
 * modifiers. Compile calls CompileAttributes, which calls CompileAttribute for each entry; that
 * one calls back for nested lists, so types are built from the inside out. Mistakes in a
 * declaration go into diags while compiling carries on, so one run reports many of them, and a
 * returned schema is usable only if diags gained no error. RequiredNulls walks a value alongside
 * the compiled specs.
 */
#include "framework/schema.h"

#include <set>
#include <utility>

namespace tfplugin::framework {

namespace {

// Replace on change, optionally narrowed by a condition (none: every change replaces).
class RequiresReplaceModifier final : public PlanModifier {
 public:
  RequiresReplaceModifier(RequiresReplaceIfFunc condition, std::string description)
      : condition_(std::move(condition)), description_(std::move(description)) {}

  std::string Description() const override { return description_; }
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    if (req.prior_state_null || req.plan_null) return;  // create or destroy: nothing to replace
    // An unknown plan differs from every known prior value: the replacement is requested now,
    // since Terraform cannot ask again once the value becomes known during apply.
    if (req.plan_value == req.state_value) return;
    // The condition is asked last, so it only sees an update in which the value really differs,
    // never a create or destroy. An empty condition counts as true.
    if (condition_ && !condition_(req)) return;
    // The flag is only ever raised here, never cleared, so a modifier with no objection leaves an
    // earlier one's request standing.
    resp.requires_replace = true;
  }

 private:
  const RequiresReplaceIfFunc condition_;
  const std::string description_;
};

class UseStateForUnknownModifier final : public PlanModifier {
 public:
  std::string Description() const override {
    return "Once set, the value of this attribute in state will not change.";
  }
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    if (req.prior_state_null) return;  // a create has no prior value to keep
    // A plan value that is already known stands; only a gap is filled from state.
    if (!req.plan_value.IsUnknown()) return;
    // An unknown config value means the user's own expression is not known yet; keeping the
    // prior value would plan something the configuration does not say.
    if (req.config_value.IsUnknown()) return;
    // For example, a computed attribute with "abc" in state, null in the configuration and unknown
    // in the plan is planned as "abc".
    resp.plan_value = req.state_value;
  }
};

// One instance can serve every attribute because it is const and holds nothing per attribute. The
// function-local static is initialised once, even with several threads calling.
std::shared_ptr<const PlanModifier> RequiresReplaceImpl() {
  static const auto kImpl = std::make_shared<const RequiresReplaceModifier>(
      nullptr,
      "If the value of this attribute changes, Terraform will destroy and recreate the "
      "resource.");
  return kImpl;
}

// Unlike the unconditional form, each call makes its own object, since the condition and its
// description belong to that one use.
std::shared_ptr<const PlanModifier> RequiresReplaceIfImpl(RequiresReplaceIfFunc condition,
                                                          std::string description) {
  return std::make_shared<const RequiresReplaceModifier>(std::move(condition),
                                                         std::move(description));
}

std::shared_ptr<const PlanModifier> UseStateForUnknownImpl() {
  static const auto kImpl = std::make_shared<const UseStateForUnknownModifier>();
  return kImpl;
}

// Compares against explicit ASCII ranges, so the result does not depend on the locale: "my_id2"
// passes, while "myId", "my-id" and the empty name do not.
bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A template because the attribute kinds are separate types that share these member names. When
// both descriptions are given, the Markdown one wins and the plain one is dropped.
template <typename A>
void CopyCommon(const A& a, AttributeSpec& attr_spec) {
  attr_spec.required = a.required;
  attr_spec.optional = a.optional;
  attr_spec.computed = a.computed;
  attr_spec.sensitive = a.sensitive;
  if (!a.markdown_description.empty()) {
    attr_spec.description = a.markdown_description;
    attr_spec.description_is_markdown = true;
  } else {
    attr_spec.description = a.description;
  }
}

template <typename M>
void CopyModifiers(const std::vector<M>& mods, AttributeSpec& attr_spec, const Path& path,
                   Diagnostics& diags) {
  for (const auto& m : mods) {
    // An empty entry is reported and left out, so the compiled list never holds a null pointer
    // that a later stage would call through.
    if (!m.impl) {
      diags.AddAttributeError(path, "Invalid Schema",
                              "A plan modifier of this attribute is empty.");
      continue;
    }
    // The typed wrapper ends here: the spec keeps one list for all kinds, sharing ownership of the
    // implementation with the declaration.
    attr_spec.plan_modifiers.push_back(m.impl);
  }
}

template <typename V>
void CopyValidators(const std::vector<V>& validators, AttributeSpec& attr_spec, const Path& path,
                    Diagnostics& diags) {
  for (const auto& v : validators) {
    // Same rule as for modifiers: report the empty entry, skip it and go on, so the remaining
    // validators are still collected.
    if (!v.impl) {
      diags.AddAttributeError(path, "Invalid Schema", "A validator of this attribute is empty.");
      continue;
    }
    attr_spec.validators.push_back(v.impl);
  }
}

// Declared ahead of its definition because it and CompileAttribute call each other.
std::vector<AttributeSpec> CompileAttributes(const std::vector<NamedAttribute>& attrs,
                                             const Path& parent, Diagnostics& diags);

// Walks specs and value in step, adding one error for each required attribute that is null. The
// summary is passed through unchanged, so the errors of nested levels carry the same title as
// those at the top.
void AddRequiredNulls(const std::vector<AttributeSpec>& attr_specs, const Path& parent,
                      const Value& object, const std::string& summary, Diagnostics& diags) {
  if (!object.IsObject()) return;
  for (const auto& attr_spec : attr_specs) {
    Path path = parent.empty() ? Path::Root(attr_spec.name) : parent.AtName(attr_spec.name);
    Value v = object.Attribute(attr_spec.name);
    if (attr_spec.required && v.IsNull()) {
      diags.AddAttributeError(path, summary,
                              "Must set a configuration value for the " + path.String() +
                                  " attribute as the provider has marked it as required.");
      // A missing attribute has no elements to descend into, so one error covers it and its nested
      // attributes.
      continue;
    }
    if (attr_spec.list_nested && v.IsList()) {
      const auto& list = v.AsList();
      // Nested requirements apply per element, so an empty list reports nothing. If the second
      // element of "rules" lacks a required "name", the error's path is "rules", index 1, "name".
      for (size_t i = 0; i < list.size(); ++i) {
        AddRequiredNulls(attr_spec.nested, path.AtListIndex(static_cast<int64_t>(i)), list[i],
                         summary, diags);
      }
    }
  }
}

// Fills in the parts that depend on the attribute's kind first, then checks the rules common to
// all kinds. The spec is returned even when a check fails, so the caller's loop goes on to the
// next attribute.
AttributeSpec CompileAttribute(const NamedAttribute& named, const Path& path, Diagnostics& diags) {
  AttributeSpec attr_spec;
  attr_spec.name = named.name;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        CopyCommon(a, attr_spec);
        if constexpr (std::is_same_v<A, StringAttribute>) {
          attr_spec.type = Type::String();
          if (a.default_value) attr_spec.default_value = Value::String(*a.default_value);
          CopyModifiers(a.plan_modifiers, attr_spec, path, diags);
          CopyValidators(a.validators, attr_spec, path, diags);
        } else if constexpr (std::is_same_v<A, Int64Attribute>) {
          // Integers are declared to Terraform as plain numbers, so the compiled type alone does
          // not say that the attribute was an Int64Attribute.
          attr_spec.type = Type::Number();
          if (a.default_value) attr_spec.default_value = Value::Number(*a.default_value);
          CopyModifiers(a.plan_modifiers, attr_spec, path, diags);
          CopyValidators(a.validators, attr_spec, path, diags);
        } else if constexpr (std::is_same_v<A, BoolAttribute>) {
          attr_spec.type = Type::Bool();
          if (a.default_value) attr_spec.default_value = Value::Bool(*a.default_value);
          CopyModifiers(a.plan_modifiers, attr_spec, path, diags);
          CopyValidators(a.validators, attr_spec, path, diags);
        } else {
          attr_spec.list_nested = true;
          // The children are compiled first because the element type is assembled from their
          // finished types. A string "name" and an integer "port" give a list of objects with a
          // string and a number. No default, modifier or validator is taken from the list itself.
          attr_spec.nested = CompileAttributes(a.nested_object.attributes.list(), path, diags);
          Type::Attributes element;
          for (const auto& n : attr_spec.nested) element.emplace(n.name, n.type);
          attr_spec.type = Type::List(Type::Object(std::move(element)));
        }
      },
      named.attribute);

  auto invalid = [&](const std::string& why) {
    diags.AddAttributeError(path, "Invalid Schema",
                            "Attribute \"" + path.String() + "\" " + why + ".");
  };
  if (!ValidName(attr_spec.name)) {
    invalid("must have a name of lower-case letters, digits and underscores");
  }
  // Together with the next check this leaves four valid combinations: required alone, optional
  // alone, computed alone, or optional with computed.
  if (!attr_spec.required && !attr_spec.optional && !attr_spec.computed) {
    invalid("must be required, optional or computed");
  }
  if (attr_spec.required && (attr_spec.optional || attr_spec.computed)) {
    invalid("cannot be required together with optional or computed");
  }
  // Since computed excludes required, this also means that a required attribute cannot have a
  // default.
  if (attr_spec.default_value && !attr_spec.computed) {
    // Terraform refuses a plan that invents a value for a non-computed attribute.
    invalid("has a default value and must therefore be computed");
  }
  return attr_spec;
}

std::vector<AttributeSpec> CompileAttributes(const std::vector<NamedAttribute>& attrs,
                                             const Path& parent, Diagnostics& diags) {
  std::vector<AttributeSpec> out;
  std::set<std::string> seen;
  for (const auto& named : attrs) {
    Path path = parent.empty() ? Path::Root(named.name) : parent.AtName(named.name);
    // The first declaration wins and a repeat is not compiled, so names are unique within a level,
    // as lookup by name expects. The set is local to the call, so an attribute and one nested in
    // it may share a name.
    if (!seen.insert(named.name).second) {
      diags.AddAttributeError(path, "Invalid Schema",
                              "Attribute \"" + path.String() + "\" is declared twice.");
      continue;
    }
    out.push_back(CompileAttribute(named, path, diags));
  }
  return out;
}

}  // namespace

// The three typed functions differ only in the wrapper they return; all hold the same shared
// instance.
StringPlanModifier StringRequiresReplace() { return {RequiresReplaceImpl()}; }
Int64PlanModifier Int64RequiresReplace() { return {RequiresReplaceImpl()}; }
BoolPlanModifier BoolRequiresReplace() { return {RequiresReplaceImpl()}; }
StringPlanModifier StringRequiresReplaceIf(RequiresReplaceIfFunc condition,
                                           std::string description) {
  return {RequiresReplaceIfImpl(std::move(condition), std::move(description))};
}
Int64PlanModifier Int64RequiresReplaceIf(RequiresReplaceIfFunc condition, std::string description) {
  return {RequiresReplaceIfImpl(std::move(condition), std::move(description))};
}
BoolPlanModifier BoolRequiresReplaceIf(RequiresReplaceIfFunc condition, std::string description) {
  return {RequiresReplaceIfImpl(std::move(condition), std::move(description))};
}
StringPlanModifier StringUseStateForUnknown() { return {UseStateForUnknownImpl()}; }
Int64PlanModifier Int64UseStateForUnknown() { return {UseStateForUnknownImpl()}; }
BoolPlanModifier BoolUseStateForUnknown() { return {UseStateForUnknownImpl()}; }

// Returns a pointer into the nested vector, or null if no attribute has that name. It stays valid
// only while this spec lives and the vector is not changed.
const AttributeSpec* AttributeSpec::Nested(const std::string& n) const {
  for (const auto& a : nested) {
    if (a.name == n) return &a;
  }
  return nullptr;
}

// Searches the top level only; deeper attributes are reached through Nested on the result. The
// pointer is bound to this schema's lifetime in the same way.
const AttributeSpec* CompiledSchema::Find(const std::string& name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Diagnostics RequiredNulls(const CompiledSchema& schema, const Value& object,
                          const std::string& summary) {
  Diagnostics diags;
  // The empty parent path makes the top-level names roots of the reported paths.
  AddRequiredNulls(schema.attributes, Path(), object, summary, diags);
  return diags;
}

CompiledSchema Compile(const Schema& schema, Diagnostics& diags) {
  CompiledSchema out;
  out.version = schema.version;
  if (!schema.markdown_description.empty()) {
    out.description = schema.markdown_description;
    out.description_is_markdown = true;
  } else {
    out.description = schema.description;
  }
  out.attributes = CompileAttributes(schema.attributes, Path(), diags);
  Type::Attributes attrs;
  // Built from the compiled attributes rather than the declared ones, so the object type and the
  // specs agree and a dropped duplicate appears in neither.
  for (const auto& a : out.attributes) attrs.emplace(a.name, a.type);
  out.type = Type::Object(std::move(attrs));
  return out;
}

}  // namespace tfplugin::framework
