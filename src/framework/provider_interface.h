// The provider interface: metadata, configuration schema, Configure, and the resource and
// data-source types it offers. One provider value serves the whole process; its methods may be
// called from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/data_source.h"
#include "framework/resource.h"

namespace tfplugin::framework {

struct ProviderMetadataRequest {};
struct ProviderMetadataResponse {
  std::string type_name{};
  std::string version{};
};

struct ProviderConfigureRequest {
  std::string terraform_version{};
  Config config{};
};
// What Configure hands to the platform. On success the two provider data values replace the
// ones of any earlier Configure; after an error diagnostic none are handed out.
struct ProviderConfigureResponse {
  Diagnostics diagnostics{};
  ProviderData data_source_data{};
  ProviderData resource_data{};
};

class Provider {
 public:
  virtual ~Provider() = default;

  virtual void Metadata(const ProviderMetadataRequest& req, ProviderMetadataResponse& resp) = 0;
  virtual void Schema(const SchemaRequest& req, SchemaResponse& resp) = 0;
  virtual void Configure(std::stop_token stop, const ProviderConfigureRequest& req,
                         ProviderConfigureResponse& resp) = 0;
  // Called once per process; each factory is called once to learn the type's name and schema.
  virtual std::vector<ResourceFactory> Resources() = 0;
  virtual std::vector<DataSourceFactory> DataSources() = 0;
};

// Called once, when the protocol service is made.
using ProviderFactory = std::function<std::unique_ptr<Provider>()>;

}  // namespace tfplugin::framework
