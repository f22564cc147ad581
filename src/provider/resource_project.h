// The tidewarden_project resource: one backup project of the management API. Destroying it
// closes the project; a project the API reports as closing, closed or deleted leaves the state.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "framework/model.h"
#include "framework/resource.h"
#include "provider/client_handover.h"

namespace tidewarden::provider {

// One project as Terraform sees it. Made fresh for each operation and owned by it.
struct projectModel {
  tfplugin::framework::StringValue ID{};                      // id
  tfplugin::framework::StringValue OrganizationID{};          // organization_id
  tfplugin::framework::StringValue Name{};                    // name
  tfplugin::framework::StringValue AvailabilityZone{};        // availability_zone
  tfplugin::framework::StringValue AlertEmail{};              // alert_email
  tfplugin::framework::StringValue BillingReference{};        // billing_reference
  tfplugin::framework::BoolValue ImmutableStorage{};          // immutable_storage
  tfplugin::framework::Int64Value RetentionDays{};            // retention_days
  tfplugin::framework::BoolValue AutoDeleteAfterRetention{};  // auto_delete_after_retention
  tfplugin::framework::StringValue Status{};                  // status

  static const tfplugin::framework::ModelTable<projectModel>& Fields();
};

// One instance per operation. `client` is set by Configure and shared with every other resource
// and data source; the instance does not own it. Holds nothing else between calls.
class projectResource final : public withClient<tfplugin::framework::Resource>,
                              public tfplugin::framework::ResourceWithImportState {
 public:
  projectResource() : withClient("_project") {}

  void Schema(const tfplugin::framework::SchemaRequest& req,
              tfplugin::framework::SchemaResponse& resp) override;
  // Looks the zone up by name, then creates the project; a failed lookup is an error on
  // availability_zone. A create whose answer was lost says what to look for and how to adopt it.
  void Create(std::stop_token stop, const tfplugin::framework::CreateRequest& req,
              tfplugin::framework::CreateResponse& resp) override;
  // A 404, or a project that is closing, closed or deleted, leaves the state; right after an
  // import such a project is an error instead, since closed projects cannot be adopted. After an
  // import the zone's name comes from the zone list, which makes it known.
  void Read(std::stop_token stop, const tfplugin::framework::ReadRequest& req,
            tfplugin::framework::ReadResponse& resp) override;
  // Sends name, alert_email and billing_reference, the only attributes changed in place; a plan
  // that changes none of them (only values assumed after an import) sends nothing.
  void Update(std::stop_token stop, const tfplugin::framework::UpdateRequest& req,
              tfplugin::framework::UpdateResponse& resp) override;
  // Closes the project; one the API no longer knows counts as closed.
  void Delete(std::stop_token stop, const tfplugin::framework::DeleteRequest& req,
              tfplugin::framework::DeleteResponse& resp) override;
  // Takes the id as given: the read that follows asks the API for it. Marks the zone and
  // auto_delete_after_retention as assumed in the private data: a plan records a configured
  // value for them in place instead of replacing the adopted project.
  void ImportState(std::stop_token stop, const tfplugin::framework::ImportStateRequest& req,
                   tfplugin::framework::ImportStateResponse& resp) override;
  std::string ImportIDForm() const override;

  // Copies an API project into `m`. Leaves availability_zone and auto_delete_after_retention
  // alone. An empty or missing alert_email / billing_reference becomes null, unless `m` already
  // holds a known empty string there, which is kept. Does not use `client`; cannot fail.
  void fill(projectModel& m, const api::Project& p) const;

  // The id of the first zone named exactly `name`, if that zone is "active"; otherwise the
  // listing's error, "availability zone %q is %s" or "unknown availability zone %q".
  Result<std::string> zoneIDByName(std::stop_token stop, const std::string& name) const;

  // The name of the first listed zone whose id is `id`, whatever its status; std::nullopt when
  // no zone has that id. Fails with the listing's error.
  Result<std::optional<std::string>> zoneNameByID(std::stop_token stop,
                                                  const std::string& id) const;
};

// tidewarden_project.
std::unique_ptr<tfplugin::framework::Resource> NewProjectResource();

// The body of CreateProject for a plan, with the zone id the lookup found.
api::CreateProjectRequest projectCreateBody(const projectModel& plan, const std::string& zoneID);
// The body of UpdateProject: name, and alert_email / billing_reference as text or nothing (null).
api::UpdateProjectRequest projectUpdateBody(const projectModel& plan);

}  // namespace tidewarden::provider
