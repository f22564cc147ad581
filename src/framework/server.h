// The tfplugin6 protocol service that serves one provider to Terraform.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <memory>

#include "framework/provider_interface.h"

namespace tfplugin::framework {

// Makes the `tfplugin6.Provider` gRPC service. Calls `factory` once, now; the provider it makes
// lives as long as the service. The service is safe for concurrent calls and holds no lock
// around calls into the provider. Register it with a grpc::ServerBuilder.
std::unique_ptr<grpc::Service> NewProviderService(ProviderFactory factory);

}  // namespace tfplugin::framework
