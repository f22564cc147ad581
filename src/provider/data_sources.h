// The catalogue data sources: tidewarden_zones and tidewarden_organizations.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "framework/data_source.h"
#include "framework/model.h"
#include "provider/client.h"

namespace tidewarden::provider {

// Declares the models and data source types for listing zones and organizations. A list model
// holds an optional vector of record models, and each model exposes a table that maps its members
// to attribute names. The framework obtains instances from the factory functions, and on each one
// Configure has to store the shared client before Read can use it.
struct zoneModel {
  tfplugin::framework::StringValue ID{};            // id
  tfplugin::framework::StringValue Name{};          // name
  tfplugin::framework::StringValue Status{};        // status
  tfplugin::framework::StringValue Provider{};      // provider
  tfplugin::framework::StringValue LocationCity{};  // location_city
  tfplugin::framework::StringValue StorageType{};   // storage_type

  static const tfplugin::framework::ModelTable<zoneModel>& Fields();
};

// One organization as Terraform sees it; a new member also needs a row in Fields, a schema entry
// and an assignment in Read.
struct orgModel {
  tfplugin::framework::StringValue ID{};      // id
  tfplugin::framework::StringValue Name{};    // name
  tfplugin::framework::StringValue Status{};  // status
  tfplugin::framework::StringValue Role{};    // role

  static const tfplugin::framework::ModelTable<orgModel>& Fields();
};

// State of one zones read; no list at all (a null attribute) until a record is appended.
struct zonesDataSourceModel {
  // The optional separates a null attribute from an empty list, which a bare vector could not
  // express.
  std::optional<std::vector<zoneModel>> Zones{};  // zones

  static const tfplugin::framework::ModelTable<zonesDataSourceModel>& Fields();
};

// State of one organizations read, with the same null-until-first-record rule as the zones.
struct organizationsDataSourceModel {
  std::optional<std::vector<orgModel>> Organizations{};  // organizations

  static const tfplugin::framework::ModelTable<organizationsDataSourceModel>& Fields();
};

// One instance per operation; `client` is set by Configure and shared with everyone else.
class zonesDataSource final : public tfplugin::framework::DataSource {
 public:
  void Metadata(const tfplugin::framework::MetadataRequest& req,
                tfplugin::framework::MetadataResponse& resp) override;
  void Schema(const tfplugin::framework::SchemaRequest& req,
              tfplugin::framework::SchemaResponse& resp) override;
  // Replaces the client with what the provider data holds, which may be null.
  void Configure(const tfplugin::framework::ConfigureRequest& req,
                 tfplugin::framework::ConfigureResponse& resp) override;
  // The stop token is handed on to the API call, so that a cancelled operation can reach it.
  void Read(std::stop_token ctx, const tfplugin::framework::DataSourceReadRequest& req,
            tfplugin::framework::DataSourceReadResponse& resp) override;

  // Null until Configure succeeds; the shared_ptr keeps the client alive for as long as this
  // instance exists.
  std::shared_ptr<Client> client;
};

// Follows the same life cycle as the zones type, with its own client pointer to the same shared
// object.
class organizationsDataSource final : public tfplugin::framework::DataSource {
 public:
  void Metadata(const tfplugin::framework::MetadataRequest& req,
                tfplugin::framework::MetadataResponse& resp) override;
  void Schema(const tfplugin::framework::SchemaRequest& req,
              tfplugin::framework::SchemaResponse& resp) override;
  void Configure(const tfplugin::framework::ConfigureRequest& req,
                 tfplugin::framework::ConfigureResponse& resp) override;
  void Read(std::stop_token ctx, const tfplugin::framework::DataSourceReadRequest& req,
            tfplugin::framework::DataSourceReadResponse& resp) override;

  std::shared_ptr<Client> client;
};

// The caller owns the returned instance, which has no client yet.
std::unique_ptr<tfplugin::framework::DataSource> NewZonesDataSource();
std::unique_ptr<tfplugin::framework::DataSource> NewOrganizationsDataSource();

}  // namespace tidewarden::provider
