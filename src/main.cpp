// terraform-provider-tidewarden: started by Terraform, serves the tidewarden provider over the
// plugin protocol until Terraform shuts it down.
#include <string>

#include "build_config.h"
#include "provider/provider.h"
#include "providerserver/provider_server.h"

int main(int argc, char** argv) {
  // The version the provider's metadata reports is the release's, set by the build.
  return tfplugin::providerserver::ServeProvider(
      argc, argv, tidewarden::provider::New(tidewarden::build::kVersion),
      {.address = std::string(tidewarden::build::kRegistryHost) + "/tidewarden/tidewarden"});
}
