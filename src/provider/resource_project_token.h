// The tidewarden_project_token resource: a backup token of a project. The raw secret is shown
// by the API only once, at creation, and lives afterwards only in Terraform's state. A token is
// never changed in place: any configured change replaces it; destroying it revokes it.
#pragma once

#include <memory>

#include "framework/model.h"
#include "framework/resource.h"
#include "provider/client_handover.h"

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

// tidewarden_project_token. Tests drive it as Terraform does: through the Resource interface,
// with the client handed over by Configure.
std::unique_ptr<tfplugin::framework::Resource> NewProjectTokenResource();

// The body of CreateToken: type and operating_system always, each limit only when not null.
api::CreateTokenRequest tokenCreateBody(const projectTokenModel& plan);

}  // namespace tidewarden::provider
