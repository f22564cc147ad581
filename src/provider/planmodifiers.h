// The replace-on-change plan modifiers the resources put on their attributes. The plain string
// ones are the framework's own, used directly.
#pragma once

#include "framework/schema.h"

namespace tidewarden::provider {

// Replace on change for a boolean attribute: on an update, a planned value that differs from the
// prior state (unknown included) makes Terraform destroy and re-create the resource. The
// modifier is immutable and may be shared between threads.
tfplugin::framework::BoolPlanModifier boolRequiresReplace();

// The same for a 64-bit integer attribute.
tfplugin::framework::Int64PlanModifier int64RequiresReplace();

// Replace on change only of a value the prior state holds (known and not null). A null prior
// value is what an import leaves for an attribute the API does not report; the planned value
// is then adopted in place instead of replacing the imported object. Immutable and shareable.
tfplugin::framework::StringPlanModifier stringRequiresReplaceIfStateSet();
tfplugin::framework::BoolPlanModifier boolRequiresReplaceIfStateSet();

}  // namespace tidewarden::provider
