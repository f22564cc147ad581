// Schemas of providers, resources and data sources: attributes with their kind, flags,
// descriptions, static defaults, validators (validators.h) and plan modifiers. Written with
// designated initializers:
//
//   Schema s{.markdown_description = "...",
//            .attributes = {
//                {"id", StringAttribute{.computed = true,
//                                       .plan_modifiers = {StringUseStateForUnknown()}}},
//                {"name", StringAttribute{.required = true}}}};
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/diagnostics.h"
#include "framework/private_state.h"
#include "framework/validators.h"
#include "framework/value.h"

namespace tfplugin::framework {

// What a plan modifier sees of one attribute (or of one attribute inside a list element).
// All references live for the duration of the Modify call.
struct PlanModifyRequest {
  Path path;
  const Value& config_value;
  const Value& state_value;  // null on create
  const Value& plan_value;   // the value the previous modifier left
  bool prior_state_null;     // the whole resource has no prior state: a create
  bool plan_null;            // the whole resource is planned null: a destroy
  // The prior object's private data; nullptr stands for none.
  const PrivateState* prior_private = nullptr;
};

struct PlanModifyResponse {
  Value plan_value;               // starts as the request's plan_value
  bool requires_replace = false;  // once set by any modifier, the attribute stays in the list
  Diagnostics diagnostics{};
};

// A plan modifier. Implementations are immutable and shared between threads.
class PlanModifier {
 public:
  virtual ~PlanModifier() = default;
  virtual std::string Description() const = 0;
  virtual void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const = 0;
};

// Typed handles, so that a modifier meant for one kind of attribute cannot be put on another.
struct StringPlanModifier {
  std::shared_ptr<const PlanModifier> impl;
};
struct Int64PlanModifier {
  std::shared_ptr<const PlanModifier> impl;
};
struct BoolPlanModifier {
  std::shared_ptr<const PlanModifier> impl;
};

// Replace on change: on an update, a planned value (unknown included) that differs from the
// prior state value makes Terraform destroy and re-create the resource.
StringPlanModifier StringRequiresReplace();
Int64PlanModifier Int64RequiresReplace();
BoolPlanModifier BoolRequiresReplace();

// Decides whether a change that replace on change would act on does need a replacement. Called
// only on an update where the planned value differs from the prior state value. Must be
// thread-safe: the modifier holding it is shared.
using RequiresReplaceIfFunc = std::function<bool(const PlanModifyRequest& req)>;
// Replace on change, but only where `condition` holds. `description` is the modifier's
// Description() and says for users when the replacement happens.
StringPlanModifier StringRequiresReplaceIf(RequiresReplaceIfFunc condition,
                                           std::string description);
Int64PlanModifier Int64RequiresReplaceIf(RequiresReplaceIfFunc condition, std::string description);
BoolPlanModifier BoolRequiresReplaceIf(RequiresReplaceIfFunc condition, std::string description);
// Prior state when unknown: on an update, an unknown planned value (whose config is not
// unknown) takes the prior state's value.
StringPlanModifier StringUseStateForUnknown();
Int64PlanModifier Int64UseStateForUnknown();
BoolPlanModifier BoolUseStateForUnknown();

// A primitive attribute: a string, an int64 or a bool. Descriptions: a Markdown one wins over a
// plain one. A static default needs optional and computed.
template <typename T, typename PlanModifierOfT, typename ValidatorOfT>
struct PrimitiveAttribute {
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool sensitive = false;
  std::string description{};
  std::string markdown_description{};
  std::optional<T> default_value{};
  std::vector<PlanModifierOfT> plan_modifiers{};
  std::vector<ValidatorOfT> validators{};
};

using StringAttribute = PrimitiveAttribute<std::string, StringPlanModifier, StringValidator>;
using Int64Attribute = PrimitiveAttribute<int64_t, Int64PlanModifier, Int64Validator>;
using BoolAttribute = PrimitiveAttribute<bool, BoolPlanModifier, BoolValidator>;

struct NamedAttribute;

// The attributes of a nested object. A class of its own because it is declared while
// NamedAttribute is still incomplete: its special members are defined below NamedAttribute, so
// that no compiler instantiates vector code for an incomplete type (clang does so eagerly for
// C++20's constexpr vector when the members are implicit).
class NamedAttributes {
 public:
  NamedAttributes();
  NamedAttributes(std::initializer_list<NamedAttribute> attributes);
  NamedAttributes(const NamedAttributes& other);
  NamedAttributes(NamedAttributes&& other) noexcept;
  NamedAttributes& operator=(const NamedAttributes& other);
  NamedAttributes& operator=(NamedAttributes&& other) noexcept;
  ~NamedAttributes();

  const std::vector<NamedAttribute>& list() const { return list_; }

 private:
  std::vector<NamedAttribute> list_;
};

// The element object of a nested attribute.
struct NestedAttributeObject {
  NamedAttributes attributes;
};

// A list of nested objects (nested attributes, not a block). Its flags mean what they mean on a
// primitive attribute; those of the nested attributes apply inside each element.
struct ListNestedAttribute {
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool sensitive = false;  // hides every element
  std::string description{};
  std::string markdown_description{};
  NestedAttributeObject nested_object{};
};

using Attribute = std::variant<StringAttribute, Int64Attribute, BoolAttribute, ListNestedAttribute>;

struct NamedAttribute {
  std::string name{};
  Attribute attribute{};
};

inline NamedAttributes::NamedAttributes() = default;
inline NamedAttributes::NamedAttributes(std::initializer_list<NamedAttribute> attributes)
    : list_(attributes) {}
inline NamedAttributes::NamedAttributes(const NamedAttributes& other) = default;
inline NamedAttributes::NamedAttributes(NamedAttributes&& other) noexcept = default;
inline NamedAttributes& NamedAttributes::operator=(const NamedAttributes& other) = default;
inline NamedAttributes& NamedAttributes::operator=(NamedAttributes&& other) noexcept = default;
inline NamedAttributes::~NamedAttributes() = default;

// The schema of a provider, resource or data source. `version` is the resource's state
// version (always 0 for providers and data sources).
struct Schema {
  int64_t version = 0;
  std::string description{};
  std::string markdown_description{};
  std::vector<NamedAttribute> attributes{};
};

// The schema in the uniform form the platform plans, encodes and validates with. Immutable
// after Compile; shared between threads.
struct AttributeSpec {
  std::string name{};
  Type type = Type::String();
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool sensitive = false;
  std::string description{};  // the Markdown one if given, else the plain one
  bool description_is_markdown = false;
  std::optional<Value> default_value;
  std::vector<std::shared_ptr<const PlanModifier>> plan_modifiers;
  std::vector<std::shared_ptr<const AttributeValidator>> validators;
  bool list_nested = false;
  std::vector<AttributeSpec> nested;  // element attributes of a list nested attribute

  const AttributeSpec* Nested(const std::string& name) const;
};

struct CompiledSchema {
  int64_t version = 0;
  std::string description{};
  bool description_is_markdown = false;
  std::vector<AttributeSpec> attributes;
  Type type = Type::Object({});  // the implied object type

  const AttributeSpec* Find(const std::string& name) const;
};

// One error diagnostic with `summary` on every Required attribute that holds null in `object`
// (a value of the schema's object type), the attributes inside list nested elements included.
// An unknown value is not null, and a null or unknown object or list yields nothing. The
// detail names the attribute's path and asks for a value.
Diagnostics RequiredNulls(const CompiledSchema& schema, const Value& object,
                          const std::string& summary);

// Checks the schema the way Terraform will (names, flag combinations, defaults) and turns it
// into its uniform form. Problems come back as error diagnostics naming the attribute.
CompiledSchema Compile(const Schema& schema, Diagnostics& diags);

}  // namespace tfplugin::framework
