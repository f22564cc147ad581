/*
 * Defines the provider object and hands out a factory for it. Configure reduces the configuration
 * to one string, the prefix, and passes it on through the response for resources and data sources.
 * The item resource and the length data source are registered here by their factory functions.
 */
#include <any>
#include <string>
#include <utility>
#include <vector>

#include "framework/model.h"
#include "toy.h"

namespace toy {

namespace fw = tfplugin::framework;

namespace {

struct providerModel {
  fw::StringValue Prefix{};  // prefix

  static const fw::ModelTable<providerModel>& Fields() {
    static const fw::ModelTable<providerModel> table{{"prefix", &providerModel::Prefix}};
    return table;
  }
};

class toyProvider final : public fw::Provider {
 public:
  explicit toyProvider(std::string version) : version_(std::move(version)) {}

  void Metadata(const fw::ProviderMetadataRequest&, fw::ProviderMetadataResponse& resp) override {
    resp.type_name = "toy";
    resp.version = version_;
  }

  void Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) override {
    resp.schema = fw::Schema{
        .markdown_description = "A provider whose objects live only in Terraform's state.",
        .attributes = {
            {"prefix", fw::StringAttribute{.optional = true,
                                           .markdown_description =
                                               "Starts the id of every item; `toy` when unset."}},
        }};
  }

  // The prefix is the one thing the resources need of the provider's configuration.
  void Configure(std::stop_token, const fw::ProviderConfigureRequest& req,
                 fw::ProviderConfigureResponse& resp) override {
    providerModel config;
    resp.diagnostics.Append(req.config.Get(config));
    if (resp.diagnostics.HasError()) return;
    // A prefix that is not known falls back to the default that the schema description promises,
    // so the two have to change together.
    std::string prefix = config.Prefix.IsKnown() ? config.Prefix.ValueString() : "toy";
    // Both sides receive a std::string; a change of type here has to be matched wherever it is
    // read back.
    resp.resource_data = prefix;
    resp.data_source_data = prefix;
  }

  std::vector<fw::ResourceFactory> Resources() override { return {NewItemResource}; }
  std::vector<fw::DataSourceFactory> DataSources() override { return {NewLengthDataSource}; }

 private:
  const std::string version_;
};

}  // namespace

fw::ProviderFactory New(std::string version) {
  // The lambda keeps its own copy of the version, so it can be called after New has returned, and
  // each call makes a separate provider.
  return [version] { return std::make_unique<toyProvider>(version); };
}

}  // namespace toy
