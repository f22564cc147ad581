// The tidewarden_zones data source: the availability zones a project can be created in.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "framework/data_source.h"
#include "framework/model.h"
#include "provider/client_handover.h"

namespace tidewarden::provider {

struct zoneModel {
  tfplugin::framework::StringValue ID{};            // id
  tfplugin::framework::StringValue Name{};          // name
  tfplugin::framework::StringValue Status{};        // status
  tfplugin::framework::StringValue Provider{};      // provider
  tfplugin::framework::StringValue LocationCity{};  // location_city
  tfplugin::framework::StringValue StorageType{};   // storage_type

  static const tfplugin::framework::ModelTable<zoneModel>& Fields();
};

// State of one read; no list at all (a null attribute) until a record is appended.
struct zonesDataSourceModel {
  std::optional<std::vector<zoneModel>> Zones{};  // zones

  static const tfplugin::framework::ModelTable<zonesDataSourceModel>& Fields();
};

// One instance per operation; `client` is set by Configure and shared with everyone else.
class zonesDataSource final : public withClient<tfplugin::framework::DataSource> {
 public:
  zonesDataSource() : withClient("_zones") {}

  void Schema(const tfplugin::framework::SchemaRequest& req,
              tfplugin::framework::SchemaResponse& resp) override;
  // Lists the zones in the API's order; the list stays null when there are none.
  void Read(std::stop_token stop, const tfplugin::framework::DataSourceReadRequest& req,
            tfplugin::framework::DataSourceReadResponse& resp) override;
};

// tidewarden_zones.
std::unique_ptr<tfplugin::framework::DataSource> NewZonesDataSource();

}  // namespace tidewarden::provider
