// Data sources: the interface a data-source type implements. As for resources, the platform
// makes a fresh instance per operation, configures it with the provider data, then reads.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "framework/resource.h"

namespace tfplugin::framework {

struct DataSourceReadRequest {
  Config config{};
};
// `state` starts as the configuration; Read sets it.
struct DataSourceReadResponse {
  State state{};
  Diagnostics diagnostics{};
};

class DataSource {
 public:
  virtual ~DataSource() = default;

  virtual void Metadata(const MetadataRequest& req, MetadataResponse& resp) = 0;
  virtual void Schema(const SchemaRequest& req, SchemaResponse& resp) = 0;
  // Runs before every read and validation, with empty provider data when none is set.
  virtual void Configure(const ConfigureRequest& /*req*/, ConfigureResponse& /*resp*/) {}
  virtual void Read(std::stop_token stop, const DataSourceReadRequest& req,
                    DataSourceReadResponse& resp) = 0;
};

// Implemented (besides DataSource) by data source types with a whole-configuration check; as
// ResourceWithValidateConfig.
class DataSourceWithValidateConfig {
 public:
  virtual ~DataSourceWithValidateConfig() = default;
  virtual void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) = 0;
};

using DataSourceFactory = std::function<std::unique_ptr<DataSource>()>;

}  // namespace tfplugin::framework
