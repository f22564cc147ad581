// What a provider declares, compiled once: its name and version, its configuration schema, and
// for each resource and data source type the factory and the compiled schema. The protocol
// service answers from it and the documentation generator renders it, so both see the same.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "framework/diagnostics.h"
#include "framework/provider_interface.h"
#include "framework/schema.h"

namespace tfplugin::framework {

struct ResourceType {
  ResourceFactory factory;
  std::shared_ptr<const CompiledSchema> schema;
  bool importable = false;  // its instances implement ResourceWithImportState
};

struct DataSourceType {
  DataSourceFactory factory;
  std::shared_ptr<const CompiledSchema> schema;
};

struct Catalogue {
  std::string type_name;
  std::string version;
  std::shared_ptr<const CompiledSchema> provider_schema;
  std::map<std::string, ResourceType> resources;  // by type name
  std::map<std::string, DataSourceType> data_sources;
  // Faults of the provider itself (schemas that do not compile, a factory that makes nothing,
  // an empty or twice-declared type name). A catalogue with an error serves no operation.
  Diagnostics diagnostics;

  // The type named `name`, or nullptr with an error diagnostic appended (the catalogue's own
  // errors when it cannot serve, else "... Type Not Found").
  const ResourceType* FindResource(const std::string& name, Diagnostics& diags) const;
  const DataSourceType* FindDataSource(const std::string& name, Diagnostics& diags) const;
  // False, with the catalogue's diagnostics appended, when it cannot serve.
  bool Ready(Diagnostics& diags) const;
};

// Asks `provider` for its metadata and schema, and calls each resource and data source factory
// once for the type's name and schema. Never throws for a faulty provider: the faults become
// the catalogue's diagnostics.
Catalogue BuildCatalogue(Provider& provider);

}  // namespace tfplugin::framework
