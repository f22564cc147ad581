// The hand-over of the provider's one API client (provider/api/client.h) to the resource and
// data-source types: the framework's provider data carries it from Configure to every instance.
#pragma once

#include <memory>

#include "framework/diagnostics.h"
#include "framework/resource.h"
#include "provider/api/client.h"

namespace tidewarden::provider {

// The error values the resources and data sources handle, as the API client returns them.
using tfplugin::base::Error;
using tfplugin::base::Result;
using tfplugin::base::Status;

// The Client the provider data carries. Nothing (and no diagnostic) for empty provider data;
// nothing and an "Internal error" diagnostic for provider data of another type.
std::shared_ptr<api::Client> clientFrom(const tfplugin::framework::ProviderData& providerData,
                                        tfplugin::framework::Diagnostics& diags);

// What a type does with its client, as the "not configured" diagnostic names it.
enum class ClientUse {
  kCallAPI,  // resources: "to call the tidewarden API with"
  kRead,     // data sources: "to read with"
};

// Terraform drives resource and data-source operations only after a successful provider
// configuration, which always hands over a client; an operation without one means the platform
// ran out of order. True when `client` is set; otherwise adds that error under `summary`.
bool requireClient(const std::shared_ptr<api::Client>& client, const char* summary,
                   tfplugin::framework::Diagnostics& diags, ClientUse use = ClientUse::kCallAPI);

// A resource or data-source type (`Base`) named "<provider>_<suffix>" that holds the shared
// Client: Configure takes it from the provider data. One instance per operation; it does not own
// the client.
template <class Base>
class withClient : public Base {
 public:
  explicit withClient(const char* typeSuffix) : typeSuffix_(typeSuffix) {}

  void Metadata(const tfplugin::framework::MetadataRequest& req,
                tfplugin::framework::MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + typeSuffix_;
  }
  void Configure(const tfplugin::framework::ConfigureRequest& req,
                 tfplugin::framework::ConfigureResponse& resp) override {
    client = clientFrom(req.provider_data, resp.diagnostics);
  }

  std::shared_ptr<api::Client> client;

 private:
  const char* const typeSuffix_;  // a literal: "_project", "_zones", ...
};

}  // namespace tidewarden::provider
