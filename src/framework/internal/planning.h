// Planning a change of a managed resource, as PlanResourceChange answers it: a pure function
// of the schema and the three values Terraform sends.
#pragma once

#include <vector>

#include "framework/diagnostics.h"
#include "framework/private_state.h"
#include "framework/schema.h"
#include "framework/value.h"

namespace tfplugin::framework {

struct PlanResult {
  Value planned_state;
  std::vector<Path> requires_replace;  // sorted, without duplicates
  Diagnostics diagnostics;
};

// Plans in three steps after starting from `proposed`: (1) static defaults where the config is
// null; (2) only if the plan now differs from `prior`, computed attributes with null config and
// no default become unknown; (3) each attribute's plan modifiers in order, then those of the
// attributes inside list elements. A destroy (`proposed` null) plans null and runs nothing.
// The modifiers see `prior_private`, the prior object's private data. Thread-safe.
PlanResult PlanChange(const CompiledSchema& schema, const Value& prior, const Value& proposed,
                      const Value& config, const PrivateState& prior_private = PrivateState());

}  // namespace tfplugin::framework
