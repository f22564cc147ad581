/*
 * Implements two read-only listings, zones and organizations, on the same pattern. Metadata and
 * Schema describe the type, Configure takes the shared client out of the provider data, and Read
 * calls the API, copies the records into a model and stores that model as state. The model tables
 * link struct members to the attribute names the schemas declare, so both sides change together.
 * Read needs a client from an earlier Configure and reports an error without one.
 */
#include "provider/data_sources.h"

#include "provider/provider.h"

namespace tidewarden::provider {

namespace fw = tfplugin::framework;

const fw::ModelTable<zoneModel>& zoneModel::Fields() {
  // A function-local static, so the table is built on first use and does not depend on
  // initialization order across translation units.
  static const fw::ModelTable<zoneModel> table{
      {"id", &zoneModel::ID},
      {"name", &zoneModel::Name},
      {"status", &zoneModel::Status},
      {"provider", &zoneModel::Provider},
      {"location_city", &zoneModel::LocationCity},
      {"storage_type", &zoneModel::StorageType},
  };
  return table;
}

const fw::ModelTable<orgModel>& orgModel::Fields() {
  // Each row pairs an attribute name with a member pointer; the names match those in the
  // organizations schema below.
  static const fw::ModelTable<orgModel> table{
      {"id", &orgModel::ID},
      {"name", &orgModel::Name},
      {"status", &orgModel::Status},
      {"role", &orgModel::Role},
  };
  return table;
}

const fw::ModelTable<zonesDataSourceModel>& zonesDataSourceModel::Fields() {
  // The outer model has a single row, the list itself; the fields of its elements come from the
  // table of zoneModel.
  static const fw::ModelTable<zonesDataSourceModel> table{
      {"zones", &zonesDataSourceModel::Zones},
  };
  return table;
}

const fw::ModelTable<organizationsDataSourceModel>& organizationsDataSourceModel::Fields() {
  // Same shape as the zones table: one row for the list, with the element fields mapped by
  // orgModel.
  static const fw::ModelTable<organizationsDataSourceModel> table{
      {"organizations", &organizationsDataSourceModel::Organizations},
  };
  return table;
}

namespace {

// Computed without optional or required means that the value comes from the provider and a
// configuration cannot set it.
fw::NamedAttribute computedString(const char* name) {
  return {name, fw::StringAttribute{.computed = true}};
}

// Terraform reads a data source only after a successful provider configuration, which always
// hands over a client; a read without one means the platform was driven out of order.
void addMissingClient(const char* summary, fw::Diagnostics& diags) {
  // The summary varies with the caller, so the user sees which listing failed while the
  // explanation stays the same.
  diags.AddError(summary,
                 "The provider has not been configured, so there is no API client to read "
                 "with. This is a fault in the provider; please report it.");
}

}  // namespace

// ---- tidewarden_zones

std::unique_ptr<fw::DataSource> NewZonesDataSource() { return std::make_unique<zonesDataSource>(); }

// The provider's type name is the prefix: "tidewarden" gives "tidewarden_zones", the name used in
// configurations.
void zonesDataSource::Metadata(const fw::MetadataRequest& req, fw::MetadataResponse& resp) {
  resp.type_name = req.provider_type_name + "_zones";
}

void zonesDataSource::Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) {
  // The schema takes no arguments: its one attribute is a computed list, so a read returns every
  // zone the client lists, unfiltered.
  resp.schema = fw::Schema{
      .markdown_description = "Availability zones a project can be created in.",
      .attributes = {{"zones",
                      fw::ListNestedAttribute{
                          .computed = true,
                          .nested_object = {.attributes =
                                                {
                                                    computedString("id"),
                                                    computedString("name"),
                                                    computedString("status"),
                                                    computedString("provider"),
                                                    computedString("location_city"),
                                                    computedString("storage_type"),
                                                }},
                      }}},
  };
}

void zonesDataSource::Configure(const fw::ConfigureRequest& req, fw::ConfigureResponse& resp) {
  // Empty provider data yields a null client and no diagnostic here; the missing client is
  // reported only when Read runs.
  client = clientFrom(req.provider_data, resp.diagnostics);
}

void zonesDataSource::Read(std::stop_token ctx, const fw::DataSourceReadRequest&,
                           fw::DataSourceReadResponse& resp) {
  // This check comes first because the call below dereferences the client.
  if (!client) {
    addMissingClient("Zone list failed", resp.diagnostics);
    return;
  }
  auto zones = client->Zones(ctx);
  // The client's message is passed on under the same summary, and the return leaves the state
  // unwritten.
  if (!zones) {
    resp.diagnostics.AddError("Zone list failed", zones.error().message());
    return;
  }
  zonesDataSourceModel state;
  for (const Zone& z : *zones) {
    // Engaged on the first pass only; three zones emplace once and append three times, while zero
    // zones leave the list null.
    if (!state.Zones) state.Zones.emplace();
    state.Zones->push_back(zoneModel{
        .ID = fw::StringKnown(z.ID),
        .Name = fw::StringKnown(z.Name),
        .Status = fw::StringKnown(z.Status),
        .Provider = fw::StringKnown(z.Provider),
        .LocationCity = fw::StringKnown(z.LocationCity),
        .StorageType = fw::StringKnown(z.StorageType),
    });
  }
  resp.diagnostics.Append(resp.state.Set(state));
}

// ---- tidewarden_organizations

std::unique_ptr<fw::DataSource> NewOrganizationsDataSource() {
  return std::make_unique<organizationsDataSource>();
}

void organizationsDataSource::Metadata(const fw::MetadataRequest& req, fw::MetadataResponse& resp) {
  // Appended to the provider's type name in the same way, giving "tidewarden_organizations" for
  // "tidewarden".
  resp.type_name = req.provider_type_name + "_organizations";
}

void organizationsDataSource::Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) {
  resp.schema = fw::Schema{
      .markdown_description =
          "Organizations of the service account's owner, with the effective role.",
      .attributes = {{"organizations",
                      fw::ListNestedAttribute{
                          .computed = true,
                          .nested_object = {.attributes =
                                                {
                                                    computedString("id"),
                                                    computedString("name"),
                                                    computedString("status"),
                                                    computedString("role"),
                                                }},
                      }}},
  };
}

void organizationsDataSource::Configure(const fw::ConfigureRequest& req,
                                        fw::ConfigureResponse& resp) {
  // A wrong type in the provider data adds an error to this response and leaves the client null.
  client = clientFrom(req.provider_data, resp.diagnostics);
}

void organizationsDataSource::Read(std::stop_token ctx, const fw::DataSourceReadRequest&,
                                   fw::DataSourceReadResponse& resp) {
  if (!client) {
    addMissingClient("Organization list failed", resp.diagnostics);
    return;
  }
  auto orgs = client->Organizations(ctx);
  // A failed listing ends the read here, before any model is built, with the client's own message
  // as detail.
  if (!orgs) {
    resp.diagnostics.AddError("Organization list failed", orgs.error().message());
    return;
  }
  organizationsDataSourceModel state;
  for (const Organization& o : *orgs) {
    // The optional list comes into being with the first organization, so an empty answer is stored
    // as null, not as an empty list.
    if (!state.Organizations) state.Organizations.emplace();
    state.Organizations->push_back(orgModel{
        .ID = fw::StringKnown(o.ID),
        .Name = fw::StringKnown(o.Name),
        .Status = fw::StringKnown(o.Status),
        .Role = fw::StringKnown(o.Role),
    });
  }
  // Writing the state can itself produce diagnostics; appending them lets the framework see a
  // failure of this last step.
  resp.diagnostics.Append(resp.state.Set(state));
}

}  // namespace tidewarden::provider
