/*
 * Serves a read-only list of zones, copying each record the API client returns into a model that
 * is then written to Terraform state. The schema and the model tables spell the same attribute
 * names and must change together. Read depends on the client that the inherited Configure stored,
 * and it stops at the first problem with a diagnostic.
 */
#include "provider/data_source_zones.h"

namespace tidewarden::provider {

namespace fw = tfplugin::framework;

namespace {
fw::NamedAttribute computedZoneField(const char* name) {
  return {name, fw::StringAttribute{.computed = true}};
}

// One listed record: every field of the model, computed, in the model's order.
fw::NestedAttributeObject zoneAttributes() {
  return {.attributes = {computedZoneField("id"), computedZoneField("name"),
                         computedZoneField("status"), computedZoneField("provider"),
                         computedZoneField("location_city"), computedZoneField("storage_type")}};
}
}  // namespace

// ---- Model

const fw::ModelTable<zoneModel>& zoneModel::Fields() {
  // One table per process, initialized on first use; callers get a reference that stays valid
  // until static destruction.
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

const fw::ModelTable<zonesDataSourceModel>& zonesDataSourceModel::Fields() {
  static const fw::ModelTable<zonesDataSourceModel> table{
      {"zones", &zonesDataSourceModel::Zones},
  };
  return table;
}

// ---- Factory

std::unique_ptr<fw::DataSource> NewZonesDataSource() { return std::make_unique<zonesDataSource>(); }

// ---- Schema

void zonesDataSource::Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) {
  resp.schema = fw::Schema{
      .markdown_description = "Availability zones a project can be created in.",
      .attributes = {{"zones",
                      fw::ListNestedAttribute{
                          .computed = true,
                          .nested_object = zoneAttributes(),
                      }}},
  };
}

// ---- Read

void zonesDataSource::Read(std::stop_token stop, const fw::DataSourceReadRequest&,
                           fw::DataSourceReadResponse& resp) {
  // The guard has already added the diagnostic when it returns false, so returning is enough;
  // going on would dereference a null client.
  if (!requireClient(client, "Zone list failed", resp.diagnostics, ClientUse::kRead)) return;
  auto zones = client->Zones(stop);
  if (!zones) {
    resp.diagnostics.AddError("Zone list failed", zones.error().message());
    return;
  }
  zonesDataSourceModel state;
  for (const api::Zone& z : *zones) {
    // Emplacing inside the loop keeps the distinction between null and empty: with no zones the
    // optional is never engaged and the attribute is null.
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
  // Problems met while writing the model into state join the response's diagnostics instead of
  // being dropped.
  resp.diagnostics.Append(resp.state.Set(state));
}

}  // namespace tidewarden::provider
