/*
 * Serves a read-only list of organizations: Schema declares the attributes, Read fetches the
 * records through the shared client, and the model tables tie struct members to attribute names.
 * The inherited Configure has to store a client before Read runs, or Read ends with a diagnostic.
 * An attribute added here needs a model member, a table row, a schema entry and an assignment in
 * Read.
 */
#include "provider/data_source_organizations.h"

namespace tidewarden::provider {

namespace fw = tfplugin::framework;

namespace {
fw::NamedAttribute computedOrganizationField(const char* name) {
  return {name, fw::StringAttribute{.computed = true}};
}

// One listed record: every field of the model, computed, in the model's order.
fw::NestedAttributeObject organizationAttributes() {
  return {.attributes = {computedOrganizationField("id"), computedOrganizationField("name"),
                         computedOrganizationField("status"), computedOrganizationField("role")}};
}

}  // namespace

// ---- Model

const fw::ModelTable<orgModel>& orgModel::Fields() {
  // Built on the first call and shared by reference afterwards; the language runs this
  // initialization once even if threads race.
  static const fw::ModelTable<orgModel> table{
      {"id", &orgModel::ID},
      {"name", &orgModel::Name},
      {"status", &orgModel::Status},
      {"role", &orgModel::Role},
  };
  return table;
}

const fw::ModelTable<organizationsDataSourceModel>& organizationsDataSourceModel::Fields() {
  static const fw::ModelTable<organizationsDataSourceModel> table{
      {"organizations", &organizationsDataSourceModel::Organizations},
  };
  return table;
}

// ---- Factory

std::unique_ptr<fw::DataSource> NewOrganizationsDataSource() {
  return std::make_unique<organizationsDataSource>();
}

// ---- Schema

void organizationsDataSource::Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) {
  resp.schema = fw::Schema{
      .markdown_description =
          "Organizations of the service account's owner, with the effective role.",
      .attributes = {{"organizations",
                      fw::ListNestedAttribute{
                          .computed = true,
                          .nested_object = organizationAttributes(),
                      }}},
  };
}

// ---- Read

void organizationsDataSource::Read(std::stop_token stop, const fw::DataSourceReadRequest&,
                                   fw::DataSourceReadResponse& resp) {
  if (!requireClient(client, "Organization list failed", resp.diagnostics, ClientUse::kRead)) {
    return;
  }
  auto orgs = client->Organizations(stop);
  // On failure the method returns before touching resp.state, so no partial list is written.
  if (!orgs) {
    resp.diagnostics.AddError("Organization list failed", orgs.error().message());
    return;
  }
  organizationsDataSourceModel state;
  for (const api::Organization& o : *orgs) {
    // Created with the first record: two organizations give a list of two, none leaves the
    // attribute null rather than an empty list.
    if (!state.Organizations) state.Organizations.emplace();
    state.Organizations->push_back(orgModel{
        .ID = fw::StringKnown(o.ID),
        .Name = fw::StringKnown(o.Name),
        .Status = fw::StringKnown(o.Status),
        .Role = fw::StringKnown(o.Role),
    });
  }
  resp.diagnostics.Append(resp.state.Set(state));
}

}  // namespace tidewarden::provider
