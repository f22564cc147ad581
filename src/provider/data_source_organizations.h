// The tidewarden_organizations data source: the organizations of the service account's owner.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "framework/data_source.h"
#include "framework/model.h"
#include "provider/client_handover.h"

namespace tidewarden::provider {

struct orgModel {
  tfplugin::framework::StringValue ID{};      // id
  tfplugin::framework::StringValue Name{};    // name
  tfplugin::framework::StringValue Status{};  // status
  tfplugin::framework::StringValue Role{};    // role

  static const tfplugin::framework::ModelTable<orgModel>& Fields();
};

// State of one read; no list at all (a null attribute) until a record is appended.
struct organizationsDataSourceModel {
  std::optional<std::vector<orgModel>> Organizations{};  // organizations

  static const tfplugin::framework::ModelTable<organizationsDataSourceModel>& Fields();
};

// One instance per operation; `client` is set by Configure and shared with everyone else.
class organizationsDataSource final : public withClient<tfplugin::framework::DataSource> {
 public:
  organizationsDataSource() : withClient("_organizations") {}

  void Schema(const tfplugin::framework::SchemaRequest& req,
              tfplugin::framework::SchemaResponse& resp) override;
  // Lists the organizations with the owner's role in each, in the API's order.
  void Read(std::stop_token stop, const tfplugin::framework::DataSourceReadRequest& req,
            tfplugin::framework::DataSourceReadResponse& resp) override;
};

// tidewarden_organizations.
std::unique_ptr<tfplugin::framework::DataSource> NewOrganizationsDataSource();

}  // namespace tidewarden::provider
