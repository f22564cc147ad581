/*
 * Builds the catalogue by calling a provider's factories and compiling the schemas they declare,
 * then answers lookups by type name. Faults met while building are gathered in the catalogue
 * instead of stopping the build, so one pass reports as many as it can find. Each lookup first
 * goes through Ready, which refuses service for the whole catalogue if an error was gathered, even
 * one about another type.
 */
#include "framework/internal/catalogue.h"

#include <utility>

namespace tfplugin::framework {

namespace {

// Compile faults go to a collection of their own because they alone get the `what` prefix;
// diagnostics the type itself reported are passed on unchanged. The schema is returned even after
// errors, and the errors in `diags` are what keeps it from being used.
template <typename Schemaful>
std::shared_ptr<const CompiledSchema> CompileOf(Schemaful& s, const std::string& what,
                                                Diagnostics& diags) {
  SchemaResponse resp;
  s.Schema(SchemaRequest{}, resp);
  Diagnostics compile;
  auto schema = std::make_shared<const CompiledSchema>(Compile(resp.schema, compile));
  for (const auto& d : resp.diagnostics) diags.Add(d);
  for (const auto& d : compile) {
    Diagnostic copy = d;
    copy.detail = what + ": " + copy.detail;
    diags.Add(copy);
  }
  return schema;
}

}  // namespace

bool Catalogue::Ready(Diagnostics& diags) const {
  // Warnings do not block service, and they are not passed on here either; they stay in the
  // catalogue.
  if (!diagnostics.HasError()) return true;
  diags.Append(diagnostics);
  return false;
}

const ResourceType* Catalogue::FindResource(const std::string& name, Diagnostics& diags) const {
  if (!Ready(diags)) return nullptr;
  auto it = resources.find(name);
  if (it == resources.end()) {
    diags.AddError("Resource Type Not Found",
                   "The provider has no resource type \"" + name + "\".");
    return nullptr;
  }
  // Points into the map, so it is valid while the catalogue lives and the entry is not removed.
  return &it->second;
}

const DataSourceType* Catalogue::FindDataSource(const std::string& name, Diagnostics& diags) const {
  if (!Ready(diags)) return nullptr;
  auto it = data_sources.find(name);
  if (it == data_sources.end()) {
    diags.AddError("Data Source Type Not Found",
                   "The provider has no data source type \"" + name + "\".");
    return nullptr;
  }
  return &it->second;
}

Catalogue BuildCatalogue(Provider& provider) {
  Catalogue c;
  ProviderMetadataResponse meta;
  // Metadata comes first because the provider's type name is handed to the Metadata call of each
  // resource and data source below.
  provider.Metadata(ProviderMetadataRequest{}, meta);
  c.type_name = meta.type_name;
  c.version = meta.version;
  c.provider_schema = CompileOf(provider, "Provider schema", c.diagnostics);

  for (const auto& factory : provider.Resources()) {
    // Calling an empty std::function would throw, so an empty factory is treated like one that
    // returns null.
    std::unique_ptr<Resource> r = factory ? factory() : nullptr;
    if (!r) {
      c.diagnostics.AddError("Invalid Resource Type",
                             "A resource factory made no resource. This is a fault in the "
                             "provider; please report it.");
      continue;
    }
    MetadataResponse m;
    r->Metadata(MetadataRequest{c.type_name}, m);
    // The first declaration of a name is kept; a later one is reported and skipped before its
    // schema is compiled.
    if (m.type_name.empty() || c.resources.count(m.type_name)) {
      c.diagnostics.AddError("Invalid Resource Type",
                             "The resource type name \"" + m.type_name +
                                 "\" is empty or declared twice. This is a fault in the "
                                 "provider; please report it.");
      continue;
    }
    auto schema = CompileOf(*r, "Resource " + m.type_name, c.diagnostics);
    // The instance is dropped at the end of this pass, so what it can do is recorded now for later
    // use.
    const bool importable = dynamic_cast<ResourceWithImportState*>(r.get()) != nullptr;
    c.resources.emplace(m.type_name, ResourceType{factory, std::move(schema), importable});
  }
  for (const auto& factory : provider.DataSources()) {
    std::unique_ptr<DataSource> d = factory ? factory() : nullptr;
    if (!d) {
      c.diagnostics.AddError("Invalid Data Source Type",
                             "A data source factory made no data source. This is a fault in "
                             "the provider; please report it.");
      continue;
    }
    MetadataResponse m;
    d->Metadata(MetadataRequest{c.type_name}, m);
    // Checked against data sources alone: a resource and a data source may share a type name.
    if (m.type_name.empty() || c.data_sources.count(m.type_name)) {
      c.diagnostics.AddError("Invalid Data Source Type",
                             "The data source type name \"" + m.type_name +
                                 "\" is empty or declared twice. This is a fault in the "
                                 "provider; please report it.");
      continue;
    }
    auto schema = CompileOf(*d, "Data source " + m.type_name, c.diagnostics);
    c.data_sources.emplace(m.type_name, DataSourceType{factory, std::move(schema)});
  }
  return c;
}

}  // namespace tfplugin::framework
