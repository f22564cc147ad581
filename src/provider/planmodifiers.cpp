#include "provider/planmodifiers.h"

namespace tidewarden::provider {

namespace fw = tfplugin::framework;

fw::BoolPlanModifier boolRequiresReplace() { return fw::BoolRequiresReplace(); }

fw::Int64PlanModifier int64RequiresReplace() { return fw::Int64RequiresReplace(); }

}  // namespace tidewarden::provider
