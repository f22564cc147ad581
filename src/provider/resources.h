// Factories of the managed resource types, in the order the provider lists them.
#pragma once

#include <memory>

#include "framework/resource.h"

namespace tidewarden::provider {

// tidewarden_project.
std::unique_ptr<tfplugin::framework::Resource> NewProjectResource();
// tidewarden_project_token.
std::unique_ptr<tfplugin::framework::Resource> NewProjectTokenResource();

}  // namespace tidewarden::provider
