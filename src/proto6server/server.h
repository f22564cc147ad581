// The tfplugin6 protocol service that serves one provider to Terraform.
#pragma once

#include "framework/provider_interface.h"
#include "plugin/h2/grpc_call.h"

namespace tfplugin::proto6server {

// Adds the `tfplugin6.Provider` service's methods to `methods`. Calls `factory` once, now; the
// provider it makes lives as long as the table's handlers. The service is safe for concurrent
// calls and holds no lock around calls into the provider.
void AddProviderService(framework::ProviderFactory factory, plugin::h2::MethodTable& methods);

}  // namespace tfplugin::proto6server
