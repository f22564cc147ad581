/*
 * Builds the plan modifiers that decide when a changed attribute forces replacement. Two pass
 * straight through to the framework; the others add a condition on the prior state.
 */
#include "provider/planmodifiers.h"

namespace tidewarden::provider {

namespace fw = tfplugin::framework;

namespace {

// Tests the prior state, not the plan: a null prior value gives false, so the change is applied in
// place.
bool stateSet(const fw::PlanModifyRequest& req) { return req.state_value.IsKnown(); }

constexpr const char* kStateSetDescription =
    "If a value of this attribute that Terraform already holds changes, Terraform will destroy "
    "and recreate the resource. A value missing from the state (after an import) is taken from "
    "the configuration in place.";

}  // namespace

fw::BoolPlanModifier boolRequiresReplace() { return fw::BoolRequiresReplace(); }

fw::Int64PlanModifier int64RequiresReplace() { return fw::Int64RequiresReplace(); }

fw::StringPlanModifier stringRequiresReplaceIfStateSet() {
  // Built once; callers receive copies of the same modifier.
  static const fw::StringPlanModifier modifier =
      fw::StringRequiresReplaceIf(stateSet, kStateSetDescription);
  return modifier;
}

fw::BoolPlanModifier boolRequiresReplaceIfStateSet() {
  static const fw::BoolPlanModifier modifier =
      fw::BoolRequiresReplaceIf(stateSet, kStateSetDescription);
  return modifier;
}

}  // namespace tidewarden::provider
