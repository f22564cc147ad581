// The tidewarden_project_token resource: a backup token of a project. The raw secret is shown
// by the API only once, at creation, and lives afterwards only in Terraform's state. A token is
// never changed in place: any configured change replaces it; destroying it revokes it.
#pragma once

#include <memory>
#include <stop_token>

#include "framework/model.h"
#include "framework/resource.h"
#include "provider/client.h"

namespace tidewarden::provider {

// One token as Terraform sees it. Made fresh for each operation and owned by it.
struct projectTokenModel {
  tfplugin::framework::StringValue ID{};               // id
  tfplugin::framework::StringValue ProjectID{};        // project_id
  tfplugin::framework::StringValue Type{};             // type
  tfplugin::framework::StringValue OperatingSystem{};  // operating_system
  tfplugin::framework::Int64Value UsageCountLimit{};   // usage_count_limit
  tfplugin::framework::Int64Value RatePerMinute{};     // rate_limit_per_minute
  tfplugin::framework::Int64Value RatePerHour{};       // rate_limit_per_hour
  tfplugin::framework::StringValue Secret{};           // secret

  static const tfplugin::framework::ModelTable<projectTokenModel>& Fields();
};

// One instance per operation. `client` is set by Configure and shared with every other resource
// and data source; the instance does not own it. Offers no import.
class projectTokenResource final : public withClient<tfplugin::framework::Resource> {
 public:
  void Metadata(const tfplugin::framework::MetadataRequest& req,
                tfplugin::framework::MetadataResponse& resp) override;
  void Schema(const tfplugin::framework::SchemaRequest& req,
              tfplugin::framework::SchemaResponse& resp) override;
  void Create(std::stop_token ctx, const tfplugin::framework::CreateRequest& req,
              tfplugin::framework::CreateResponse& resp) override;
  void Read(std::stop_token ctx, const tfplugin::framework::ReadRequest& req,
            tfplugin::framework::ReadResponse& resp) override;
  void Update(std::stop_token ctx, const tfplugin::framework::UpdateRequest& req,
              tfplugin::framework::UpdateResponse& resp) override;
  void Delete(std::stop_token ctx, const tfplugin::framework::DeleteRequest& req,
              tfplugin::framework::DeleteResponse& resp) override;
};

// tidewarden_project_token.
std::unique_ptr<tfplugin::framework::Resource> NewProjectTokenResource();

// The body of CreateToken: type and operating_system always, each limit only when not null.
CreateTokenRequest tokenCreateBody(const projectTokenModel& plan);

}  // namespace tidewarden::provider
