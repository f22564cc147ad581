// The tidewarden provider: its type name, version and configuration schema, the resource and
// data-source types it offers (the one place that lists them), and the configure step that
// builds the one API client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/env.h"
#include "framework/model.h"
#include "framework/provider_interface.h"

namespace tidewarden::provider {

// The provider configuration as Configure reads it.
struct providerModel {
  tfplugin::framework::StringValue APIKey{};       // api_key
  tfplugin::framework::StringValue Environment{};  // environment
  tfplugin::framework::StringValue APIURL{};       // api_url
  tfplugin::framework::StringValue TokenURL{};     // token_url

  static const tfplugin::framework::ModelTable<providerModel>& Fields();
};

// Immutable after construction; its operations may run on several threads at once.
class tidewardenProvider final : public tfplugin::framework::Provider {
 public:
  explicit tidewardenProvider(std::string version);
  // For tests: the environment comes from `env` instead of the process.
  tidewardenProvider(std::string version, tfplugin::base::Getenv env);

  void Metadata(const tfplugin::framework::ProviderMetadataRequest& req,
                tfplugin::framework::ProviderMetadataResponse& resp) override;
  void Schema(const tfplugin::framework::SchemaRequest& req,
              tfplugin::framework::SchemaResponse& resp) override;
  void Configure(std::stop_token stop, const tfplugin::framework::ProviderConfigureRequest& req,
                 tfplugin::framework::ProviderConfigureResponse& resp) override;
  std::vector<tfplugin::framework::ResourceFactory> Resources() override;
  std::vector<tfplugin::framework::DataSourceFactory> DataSources() override;

 private:
  const std::string version;
  const tfplugin::base::Getenv env_;
};

// The provider factory: every call makes a separate provider holding its own copy of version.
tfplugin::framework::ProviderFactory New(std::string version);

// The built-in endpoints of the two environments, from the build-time host settings.
std::string prodAPIBase();
std::string prodTokenURL();
std::string devAPIBase();
std::string devTokenURL();

}  // namespace tidewarden::provider
