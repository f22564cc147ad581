#include "framework/internal/planning.h"

#include <algorithm>

namespace tfplugin::framework {

namespace {

Value ElementOf(const Value& list, size_t i) {
  if (!list.IsList() || i >= list.AsList().size()) return Value::Null();
  return list.AsList()[i];
}

Path Child(const Path& parent, const std::string& name) {
  return parent.empty() ? Path::Root(name) : parent.AtName(name);
}

// Calls fn(attribute, value, config value) for each attribute of `planned` that the schema
// declares; nothing when `planned` is not an object (null, unknown).
template <typename Fn>
void EachPlanned(const std::vector<AttributeSpec>& attr_specs, Value& planned, const Value& config,
                 Fn&& fn) {
  if (!planned.IsObject()) return;
  auto& obj = planned.AsObject();
  for (const auto& attr_spec : attr_specs) {
    auto it = obj.find(attr_spec.name);
    if (it != obj.end()) fn(attr_spec, it->second, config.Attribute(attr_spec.name));
  }
}

// Step 1: static defaults for attributes whose configuration is null, at every level.
void ApplyDefaults(const std::vector<AttributeSpec>& attr_specs, Value& planned,
                   const Value& config) {
  EachPlanned(attr_specs, planned, config,
              [](const AttributeSpec& attr_spec, Value& value, const Value& cfg) {
                if (attr_spec.default_value && cfg.IsNull()) {
                  value = *attr_spec.default_value;
                  return;
                }
                if (attr_spec.list_nested && value.IsList()) {
                  auto& list = value.AsList();
                  for (size_t i = 0; i < list.size(); ++i) {
                    ApplyDefaults(attr_spec.nested, list[i], ElementOf(cfg, i));
                  }
                }
              });
}

// Step 2: computed attributes that the configuration leaves null and that have no default
// become unknown, so the provider can fill them during apply.
void MarkComputedUnknown(const std::vector<AttributeSpec>& attr_specs, Value& planned,
                         const Value& config) {
  EachPlanned(attr_specs, planned, config,
              [](const AttributeSpec& attr_spec, Value& value, const Value& cfg) {
                if (cfg.IsNull()) {
                  if (attr_spec.computed && !attr_spec.default_value) value = Value::Unknown();
                  return;
                }
                if (attr_spec.list_nested && value.IsList()) {
                  auto& list = value.AsList();
                  for (size_t i = 0; i < list.size(); ++i) {
                    MarkComputedUnknown(attr_spec.nested, list[i], ElementOf(cfg, i));
                  }
                }
              });
}

// Step 3: plan modifiers, attribute by attribute, then inside list elements.
void RunModifiers(const std::vector<AttributeSpec>& attr_specs, const Path& parent, Value& planned,
                  const Value& config, const Value& prior, bool prior_null,
                  const PrivateState& prior_private, PlanResult& result) {
  EachPlanned(attr_specs, planned, config,
              [&](const AttributeSpec& attr_spec, Value& value, const Value& cfg) {
                Path path = Child(parent, attr_spec.name);
                Value state = prior.Attribute(attr_spec.name);
                bool replace = false;
                for (const auto& modifier : attr_spec.plan_modifiers) {
                  PlanModifyRequest req{.path = path,
                                        .config_value = cfg,
                                        .state_value = state,
                                        .plan_value = value,
                                        .prior_state_null = prior_null,
                                        .plan_null = false,
                                        .prior_private = &prior_private};
                  PlanModifyResponse resp{.plan_value = value};
                  modifier->Modify(req, resp);
                  value = std::move(resp.plan_value);
                  replace = replace || resp.requires_replace;
                  result.diagnostics.Append(resp.diagnostics);
                  if (resp.diagnostics.HasError()) break;
                }
                if (replace) result.requires_replace.push_back(path);
                if (attr_spec.list_nested && value.IsList()) {
                  auto& list = value.AsList();
                  for (size_t i = 0; i < list.size(); ++i) {
                    // An element without a prior element at its index is being created: there is no
                    // prior value to keep or to compare with.
                    Value prior_element = ElementOf(state, i);
                    RunModifiers(attr_spec.nested, path.AtListIndex(static_cast<int64_t>(i)),
                                 list[i], ElementOf(cfg, i), prior_element,
                                 prior_null || prior_element.IsNull(), prior_private, result);
                  }
                }
              });
}

}  // namespace

PlanResult PlanChange(const CompiledSchema& schema, const Value& prior, const Value& proposed,
                      const Value& config, const PrivateState& prior_private) {
  PlanResult result;
  result.planned_state = proposed;
  if (proposed.IsNull()) return result;  // destroy: nothing to plan but absence

  ApplyDefaults(schema.attributes, result.planned_state, config);
  // When nothing changes, nothing may turn unknown: the plan must be a no-op.
  if (!(result.planned_state == prior)) {
    MarkComputedUnknown(schema.attributes, result.planned_state, config);
  }
  RunModifiers(schema.attributes, Path(), result.planned_state, config, prior, prior.IsNull(),
               prior_private, result);

  auto& rr = result.requires_replace;
  std::sort(rr.begin(), rr.end());
  rr.erase(std::unique(rr.begin(), rr.end()), rr.end());
  return result;
}

}  // namespace tfplugin::framework
