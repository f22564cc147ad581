/*
 * Configures the provider and lists the types it offers. Configure reads the settings, settles the
 * API key and endpoints, builds one API client and hands it to resources and data sources alike.
 * Each step that fails adds a diagnostic and returns, so the client is published only after all
 * checks have passed. The environment is read through an injected lookup, which the client
 * receives too.
 */
#include "provider/provider.h"

#include "base/quote.h"
#include "build_config.h"
#include "provider/client_handover.h"
#include "provider/data_source_organizations.h"
#include "provider/data_source_zones.h"
#include "provider/resource_project.h"
#include "provider/resource_project_token.h"

namespace tidewarden::provider {

namespace fw = tfplugin::framework;

const fw::ModelTable<providerModel>& providerModel::Fields() {
  // Maps the four configuration attributes to model members; the names match the schema's, and
  // Configure reads the configuration through them.
  static const fw::ModelTable<providerModel> table{
      {"api_key", &providerModel::APIKey},
      {"environment", &providerModel::Environment},
      {"api_url", &providerModel::APIURL},
      {"token_url", &providerModel::TokenURL},
  };
  return table;
}

// The host is fixed at build time. The base ends without a slash, while the token URLs below end
// with one.
std::string prodAPIBase() { return std::string("https://") + build::kProdAPIHost + "/api/v1"; }
std::string prodTokenURL() {
  return std::string("https://") + build::kProdAuthHost + "/application/o/token/";
}
std::string devAPIBase() { return std::string("https://") + build::kDevAPIHost + "/api/v1"; }
std::string devTokenURL() {
  return std::string("https://") + build::kDevAuthHost + "/application/o/token/";
}

// Delegates with the process environment as the lookup; the other constructor lets a caller supply
// its own.
tidewardenProvider::tidewardenProvider(std::string version)
    : tidewardenProvider(std::move(version), tfplugin::base::ProcessGetenv) {}

// Inside the initializers the name version means the parameter, so the member is filled by moving
// from it.
tidewardenProvider::tidewardenProvider(std::string version, tfplugin::base::Getenv env)
    : version(std::move(version)), env_(std::move(env)) {}

void tidewardenProvider::Metadata(const fw::ProviderMetadataRequest&,
                                  fw::ProviderMetadataResponse& resp) {
  resp.type_name = "tidewarden";
  resp.version = version;
}

void tidewardenProvider::Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) {
  resp.schema = fw::Schema{
      .markdown_description =
          "Manage tidewarden projects and backup tokens with a portal service-account API key "
          "(portal → Developer). The key is exchanged for a short-lived JWT that lives only in "
          "provider memory.",
      .attributes =
          {
              {"api_key",
               fw::StringAttribute{
                   .optional = true,
                   .sensitive = true,
                   .markdown_description =
                       "Service-account API key from the portal. Prefer the "
                       "`TIDEWARDEN_API_KEY` environment variable so the key stays "
                       "out of the configuration.",
               }},
              {"environment",
               fw::StringAttribute{
                   .optional = true,
                   .markdown_description = "`prod` (default) or `dev` — selects api/authentik "
                                           "endpoints. Overridden by `api_url`/`token_url`.",
               }},
              {"api_url",
               fw::StringAttribute{
                   .optional = true,
                   .markdown_description =
                       "Override the API base URL (e.g. `" + devAPIBase() + "`).",
               }},
              {"token_url",
               fw::StringAttribute{
                   .optional = true,
                   .markdown_description = "Override the OAuth2 token endpoint.",
               }},
          },
  };
}

void tidewardenProvider::Configure(std::stop_token, const fw::ProviderConfigureRequest& req,
                                   fw::ProviderConfigureResponse& resp) {
  providerModel config;
  resp.diagnostics.Append(req.config.Get(config));
  // Stop before using the model, which may be incomplete if the configuration could not be read.
  if (resp.diagnostics.HasError()) return;

  // A configured api_key always wins, even an empty one: the user said so explicitly.
  std::string key = env_("TIDEWARDEN_API_KEY").value_or("");
  // With TIDEWARDEN_API_KEY set to "abc" and api_key set to "", the key becomes empty and the next
  // check reports it; the variable is no fallback here.
  if (!config.APIKey.IsNull()) key = config.APIKey.ValueString();
  if (key.empty()) {
    resp.diagnostics.AddError(
        "Missing API key",
        "Set the TIDEWARDEN_API_KEY environment variable or the provider's api_key attribute. "
        "Keys are created in the portal under Developer → Service Accounts.");
    return;
  }

  // Only null selects the default. An explicit empty string is kept and ends in the invalid
  // environment error.
  std::string environment = config.Environment.IsNull() ? "prod" : config.Environment.ValueString();
  std::string apiBase, tokenURL;
  if (environment == "prod") {
    apiBase = prodAPIBase();
    tokenURL = prodTokenURL();
  } else if (environment == "dev") {
    apiBase = devAPIBase();
    tokenURL = devTokenURL();
  } else {
    resp.diagnostics.AddError("Invalid environment", "environment must be prod or dev, got " +
                                                         tfplugin::base::Quote(environment));
    return;
  }
  // The overrides are independent: setting only api_url under prod keeps the prod token URL. They
  // come after the environment check, so an unrecognized environment fails even when both URLs are
  // given.
  if (!config.APIURL.IsNull()) apiBase = config.APIURL.ValueString();
  if (!config.TokenURL.IsNull()) tokenURL = config.TokenURL.ValueString();

  // The declared type matters: clientFrom looks for exactly a shared_ptr to api::Client in the
  // provider data, and a different pointer type would be rejected there.
  std::shared_ptr<api::Client> client =
      api::NewClient(apiBase, tokenURL, key, api::ClientOptions{.env = env_});
  // Both sides share one client object. After an early return neither is set, and clientFrom
  // yields null for empty data.
  resp.data_source_data = client;
  resp.resource_data = client;
}

// Every type the provider offers, resources and data sources each in their fixed order.
std::vector<fw::ResourceFactory> tidewardenProvider::Resources() {
  // These are factory functions, not instances, so nothing is constructed until the framework
  // calls one.
  return {NewProjectResource, NewProjectTokenResource};
}

std::vector<fw::DataSourceFactory> tidewardenProvider::DataSources() {
  // A new data source is offered to Terraform only once its factory is in this list.
  return {NewZonesDataSource, NewOrganizationsDataSource};
}

fw::ProviderFactory New(std::string version) {
  // The capture owns the version string, and the lambda copies it into each provider, so the
  // factory can be called repeatedly.
  return [version = std::move(version)]() -> std::unique_ptr<fw::Provider> {
    return std::make_unique<tidewardenProvider>(version);
  };
}

}  // namespace tidewarden::provider
