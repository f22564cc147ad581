#include "provider/resource_project.h"

#include "base/quote.h"
#include "framework/schema.h"

namespace tidewarden::provider {

namespace fw = tfplugin::framework;

namespace {

// Keys of the private data that mark a value the state holds on the configuration's word alone:
// the provider neither sent it to the API nor read it from it. An import sets both; the read
// that follows clears the zone's once it names the zone from the project's zone id. Nothing can
// clear auto_delete_after_retention's: the API never reports it.
constexpr const char* kAssumedZone = "assumed.availability_zone";
constexpr const char* kAssumedAutoDelete = "assumed.auto_delete_after_retention";

// Whether the prior state's value of an attribute is an assumption: marked so, or missing.
bool isAssumed(const fw::PlanModifyRequest& req, const char* key) {
  return req.state_value.IsNull() || (req.prior_private && req.prior_private->Has(key));
}

constexpr const char* kUnlessAssumedDescription =
    "If a value of this attribute that Terraform knows changes, Terraform will destroy and "
    "recreate the resource. A value the state holds on the configuration's word alone (after an "
    "import) is recorded in place instead.";

// Replace on change, except over an assumed value: replacing would close a project for the sake
// of a value that may never have been its own. Immutable and shareable.
fw::StringPlanModifier zoneRequiresReplace() {
  static const fw::StringPlanModifier modifier = fw::StringRequiresReplaceIf(
      [](const fw::PlanModifyRequest& req) { return !isAssumed(req, kAssumedZone); },
      kUnlessAssumedDescription);
  return modifier;
}

fw::BoolPlanModifier autoDeleteRequiresReplace() {
  static const fw::BoolPlanModifier modifier = fw::BoolRequiresReplaceIf(
      [](const fw::PlanModifyRequest& req) { return !isAssumed(req, kAssumedAutoDelete); },
      kUnlessAssumedDescription);
  return modifier;
}

// With nothing configured, an assumed auto_delete_after_retention keeps what the state holds
// (null right after an import) instead of taking the static default: the state must not claim a
// value for a project that may well have the other one.
class keepAssumedAutoDelete final : public fw::PlanModifier {
 public:
  std::string Description() const override {
    return "After an import, a value left out of the configuration stays as the state holds it.";
  }
  void Modify(const fw::PlanModifyRequest& req, fw::PlanModifyResponse& resp) const override {
    if (req.prior_state_null || req.plan_null || !req.config_value.IsNull()) return;
    if (isAssumed(req, kAssumedAutoDelete)) resp.plan_value = req.state_value;
  }
};

// The summary and detail of the warning on a plan or apply that changes an assumed
// auto_delete_after_retention: the state takes the value, the project does not.
constexpr const char* kRecordedOnlySummary = "Value recorded in the state only";

std::string boolText(const fw::Value& v) {
  if (!v.IsBool()) return "null";
  return v.AsBool() ? "true" : "false";
}
std::string boolText(const fw::BoolValue& v) {
  if (!v.IsKnown()) return "null";
  return v.ValueBool() ? "true" : "false";
}

std::string recordedOnlyDetail(const std::string& from, const std::string& to) {
  return "auto_delete_after_retention of this imported project changes from " + from + " to " + to +
         " in the Terraform state only: the API neither reports nor changes it, so the project "
         "keeps the value it was created with and no request is sent. Make the configuration say "
         "what the project has; to change it, replace the project on purpose "
         "(terraform apply -replace=ADDRESS), which closes it and creates a new one.";
}

// Warns when a plan records a new assumed value: Terraform shows "update in-place" for it, which
// reads as if the project changed.
class warnAssumedAutoDeleteRecorded final : public fw::PlanModifier {
 public:
  std::string Description() const override {
    return "After an import, a change is recorded in the state only, with a warning.";
  }
  void Modify(const fw::PlanModifyRequest& req, fw::PlanModifyResponse& resp) const override {
    if (req.prior_state_null || req.plan_null || !resp.plan_value.IsKnown()) return;
    if (!req.prior_private || !req.prior_private->Has(kAssumedAutoDelete)) return;
    if (resp.plan_value == req.state_value) return;
    resp.diagnostics.AddAttributeWarning(
        req.path, kRecordedOnlySummary,
        recordedOnlyDetail(boolText(req.state_value), boolText(resp.plan_value)));
  }
};

fw::BoolPlanModifier autoDeleteWarnsWhenRecorded() {
  static const fw::BoolPlanModifier modifier{
      std::make_shared<const warnAssumedAutoDeleteRecorded>()};
  return modifier;
}

fw::BoolPlanModifier autoDeleteKeepsAssumedValue() {
  static const fw::BoolPlanModifier modifier{std::make_shared<const keepAssumedAutoDelete>()};
  return modifier;
}

// An optional text of the API where "" means as little as no value at all. A known empty string
// the user configured (and the plan or prior state therefore holds) is kept as it is: turning
// it into null would contradict the plan after every apply and show a change on every plan.
fw::StringValue optionalText(const fw::StringValue& current,
                             const std::optional<std::string>& answer) {
  if (answer && !answer->empty()) return fw::StringKnown(*answer);
  if (current.IsKnown() && current.ValueString().empty()) return current;
  return fw::StringNull();
}

bool isGoneStatus(const std::string& status) {
  return status == "closing" || status == "closed" || status == "deleted";
}

// What a create whose answer was lost leaves behind. The create is never sent again (the API may
// have carried out the first), so only the user can tell whether the project exists, and only an
// import keeps the next apply from creating a second one. The address is Terraform's to show.
std::string projectMayExist(const std::string& name, const std::string& organizationID) {
  return "\n\nThe project may have been created all the same: the provider never sends a create "
         "twice. Before applying again, look in the portal for a project named " +
         tfplugin::base::Quote(name) + " in organization " + organizationID +
         ". If it is there, adopt it with\n\n  terraform import ADDRESS PROJECT_ID\n\nwhere "
         "ADDRESS is this resource's address (shown above) and PROJECT_ID the project's id; "
         "otherwise the next apply creates a second project.";
}

// Whether the model holds a state no read has filled yet: only an import leaves
// organization_id null, as a create and every read set it.
bool justImported(const projectModel& m) { return m.OrganizationID.IsNull(); }

// Why an imported project cannot be adopted. Closed projects take no more changes, so the import
// fails outright instead of letting Terraform report the project as non-existent.
std::string closedImportDetail(const std::string& id, const std::string& status) {
  return "Project " + tfplugin::base::Quote(id) + " is " + status +
         ": closed projects cannot be imported, as they take no more changes. Import an active "
         "project, or let Terraform create a new one.";
}

}  // namespace

// ---- Model

const fw::ModelTable<projectModel>& projectModel::Fields() {
  static const fw::ModelTable<projectModel> table{
      {"id", &projectModel::ID},
      {"organization_id", &projectModel::OrganizationID},
      {"name", &projectModel::Name},
      {"availability_zone", &projectModel::AvailabilityZone},
      {"alert_email", &projectModel::AlertEmail},
      {"billing_reference", &projectModel::BillingReference},
      {"immutable_storage", &projectModel::ImmutableStorage},
      {"retention_days", &projectModel::RetentionDays},
      {"auto_delete_after_retention", &projectModel::AutoDeleteAfterRetention},
      {"status", &projectModel::Status},
  };
  return table;
}

void projectResource::fill(projectModel& m, const api::Project& p) const {
  m.ID = fw::StringKnown(p.ID);
  m.OrganizationID = fw::StringKnown(p.OrganizationID);
  m.Name = fw::StringKnown(p.Name);
  m.Status = fw::StringKnown(p.Status);
  m.ImmutableStorage = fw::BoolKnown(p.ImmutableStorage);
  m.AlertEmail = optionalText(m.AlertEmail, p.AlertEmail);
  m.BillingReference = optionalText(m.BillingReference, p.BillingReference);
  m.RetentionDays = p.RetentionDays ? fw::Int64Known(*p.RetentionDays) : fw::Int64Null();
  // The API knows the zone only by id and does not report auto_delete_after_retention: both
  // stay as planned (or as the prior state had them).
}

namespace {
// A configured text, or nothing for null. An unknown value cannot reach an apply.
std::optional<std::string> textUnlessNull(const fw::StringValue& v) {
  if (v.IsNull()) return std::nullopt;
  return v.ValueString();
}
}  // namespace

api::CreateProjectRequest projectCreateBody(const projectModel& plan, const std::string& zoneID) {
  api::CreateProjectRequest body{
      .Name = plan.Name.ValueString(),
      .AvailabilityZoneID = zoneID,
      .ImmutableStorage = plan.ImmutableStorage.ValueBool(),
      .AutoDeleteAfterRetention = plan.AutoDeleteAfterRetention.ValueBool(),
      .AlertEmail = textUnlessNull(plan.AlertEmail),
      .BillingReference = textUnlessNull(plan.BillingReference),
  };
  if (plan.RetentionDays.IsKnown()) body.RetentionDays = plan.RetentionDays.ValueInt64();
  return body;
}

api::UpdateProjectRequest projectUpdateBody(const projectModel& plan) {
  return api::UpdateProjectRequest{
      .Name = plan.Name.ValueString(),
      .AlertEmail = textUnlessNull(plan.AlertEmail),
      .BillingReference = textUnlessNull(plan.BillingReference),
  };
}

// ---- Factory

std::unique_ptr<fw::Resource> NewProjectResource() { return std::make_unique<projectResource>(); }

// ---- Schema

void projectResource::Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) {
  resp.schema = fw::Schema{
      .version = 0,
      .markdown_description =
          "A tidewarden project. `terraform destroy` CLOSES the project (portal semantics): "
          "write tokens are revoked immediately, stored backups stay readable until retention "
          "ends.",
      .attributes =
          {
              {"id", fw::StringAttribute{.computed = true,
                                         .plan_modifiers = {fw::StringUseStateForUnknown()}}},
              {"organization_id",
               fw::StringAttribute{.required = true,
                                   .markdown_description =
                                       "Organization UUID (see the `tidewarden_organizations` "
                                       "data source).",
                                   .plan_modifiers = {fw::StringRequiresReplace()}}},
              {"name",
               fw::StringAttribute{.required = true,
                                   .markdown_description = "Project name (max 100 characters)."}},
              {"availability_zone",
               fw::StringAttribute{
                   .required = true,
                   .markdown_description = "Zone NAME, e.g. `de01-1` (see `tidewarden_zones`).",
                   .plan_modifiers = {zoneRequiresReplace()}}},
              {"alert_email", fw::StringAttribute{.optional = true}},
              {"billing_reference", fw::StringAttribute{.optional = true}},
              {"immutable_storage",
               fw::BoolAttribute{.optional = true,
                                 .computed = true,
                                 .default_value = false,
                                 .plan_modifiers = {fw::BoolRequiresReplace()}}},
              {"retention_days",
               fw::Int64Attribute{
                   .optional = true,
                   .computed = true,
                   .markdown_description =
                       "Retention for immutable projects; platform default when omitted.",
                   .plan_modifiers = {fw::Int64RequiresReplace(), fw::Int64UseStateForUnknown()}}},
              {"auto_delete_after_retention",
               fw::BoolAttribute{
                   .optional = true,
                   .computed = true,
                   .default_value = true,
                   .plan_modifiers = {autoDeleteKeepsAssumedValue(), autoDeleteRequiresReplace(),
                                      autoDeleteWarnsWhenRecorded()}}},
              {"status", fw::StringAttribute{.computed = true,
                                             .plan_modifiers = {fw::StringUseStateForUnknown()}}},
          },
  };
}

// ---- Create

void projectResource::Create(std::stop_token stop, const fw::CreateRequest& req,
                             fw::CreateResponse& resp) {
  projectModel plan;
  resp.diagnostics.Append(req.plan.Get(plan));
  resp.diagnostics.Append(req.plan.RequiredNulls("Create failed"));
  if (resp.diagnostics.HasError()) return;
  if (!requireClient(client, "Create failed", resp.diagnostics)) return;

  auto zoneID = zoneIDByName(stop, plan.AvailabilityZone.ValueString());
  if (!zoneID) {
    resp.diagnostics.AddAttributeError(fw::Path::Root("availability_zone"), "Zone lookup failed",
                                       zoneID.error().message());
    return;
  }

  auto created = client->CreateProject(stop, plan.OrganizationID.ValueString(),
                                       projectCreateBody(plan, *zoneID));
  if (!created) {
    std::string detail = created.error().message();
    if (api::MayHaveBeenCarriedOut(created.error())) {
      detail += projectMayExist(plan.Name.ValueString(), plan.OrganizationID.ValueString());
    }
    resp.diagnostics.AddError("Create failed", std::move(detail));
    return;
  }
  if (!created->has_value()) {
    resp.diagnostics.AddError(
        "Create failed",
        "The API accepted the request but its answer carried no project, so Terraform cannot "
        "track it. The project may have been created: check the portal before applying again.");
    return;
  }

  fill(plan, **created);
  resp.diagnostics.Append(resp.state.Set(plan));
}

// ---- Read

void projectResource::Read(std::stop_token stop, const fw::ReadRequest& req,
                           fw::ReadResponse& resp) {
  projectModel state;
  resp.diagnostics.Append(req.state.Get(state));
  if (resp.diagnostics.HasError()) return;
  if (!requireClient(client, "Read failed", resp.diagnostics)) return;

  auto project = client->GetProject(stop, state.ID.ValueString());
  if (!project) {
    // 404 is the API's proof that the project is gone: Terraform plans it anew.
    if (api::IsNotFound(project.error())) {
      resp.state.RemoveResource();
      return;
    }
    resp.diagnostics.AddError("Read failed", project.error().message());
    return;
  }
  if (!project->has_value()) {
    resp.diagnostics.AddError("Read failed",
                              "The API reported success but its answer carried no project.");
    return;
  }
  // A closed project still answers, but it takes no more changes: for Terraform it is gone.
  if (isGoneStatus((*project)->Status)) {
    if (justImported(state)) {
      resp.diagnostics.AddError("Cannot import a closed project",
                                closedImportDetail(state.ID.ValueString(), (*project)->Status));
      return;
    }
    resp.state.RemoveResource();
    return;
  }
  // Only an import leaves the zone null (a create always sets it), and the API reports the
  // zone by id alone: its name comes from the zones list, and is then known. A name the state
  // already holds is kept without asking, as the user wrote it.
  if (state.AvailabilityZone.IsNull() && !(*project)->AvailabilityZoneID.empty()) {
    auto zoneName = zoneNameByID(stop, (*project)->AvailabilityZoneID);
    if (!zoneName) {
      resp.diagnostics.AddError("Read failed", zoneName.error().message());
      return;
    }
    if (*zoneName) {
      state.AvailabilityZone = fw::StringKnown(**zoneName);
      resp.private_state.Remove(kAssumedZone);
    }
  }

  fill(state, **project);
  resp.diagnostics.Append(resp.state.Set(state));
}

// ---- Update

void projectResource::Update(std::stop_token stop, const fw::UpdateRequest& req,
                             fw::UpdateResponse& resp) {
  projectModel plan, prior;
  resp.diagnostics.Append(req.plan.Get(plan));
  resp.diagnostics.Append(req.plan.RequiredNulls("Update failed"));
  resp.diagnostics.Append(req.state.Get(prior));
  if (resp.diagnostics.HasError()) return;
  if (!requireClient(client, "Update failed", resp.diagnostics)) return;

  // The API changes only these three in place; every other configurable attribute forces a
  // replacement, except a value an adopted project's state holds on the configuration's word
  // (its zone, auto_delete_after_retention). The API can neither change nor report those, so a
  // plan that changes only them is recorded as planned, without a request.
  // The plan warned already; the apply says it again, beside its "changed" count.
  if (plan.AutoDeleteAfterRetention.IsKnown() &&
      plan.AutoDeleteAfterRetention != prior.AutoDeleteAfterRetention) {
    resp.diagnostics.AddAttributeWarning(
        fw::Path::Root("auto_delete_after_retention"), kRecordedOnlySummary,
        recordedOnlyDetail(boolText(prior.AutoDeleteAfterRetention),
                           boolText(plan.AutoDeleteAfterRetention)));
  }
  if (plan.Name == prior.Name && plan.AlertEmail == prior.AlertEmail &&
      plan.BillingReference == prior.BillingReference && !plan.ID.IsUnknown() &&
      !plan.Status.IsUnknown() && !plan.RetentionDays.IsUnknown()) {
    resp.diagnostics.Append(resp.state.Set(plan));
    return;
  }

  auto updated = client->UpdateProject(stop, plan.ID.ValueString(), projectUpdateBody(plan));
  if (!updated) {
    resp.diagnostics.AddError("Update failed", updated.error().message());
    return;
  }
  if (!updated->has_value()) {
    resp.diagnostics.AddError("Update failed",
                              "The API reported success but its answer carried no project.");
    return;
  }

  fill(plan, **updated);
  resp.diagnostics.Append(resp.state.Set(plan));
}

// ---- Delete

void projectResource::Delete(std::stop_token stop, const fw::DeleteRequest& req,
                             fw::DeleteResponse& resp) {
  projectModel state;
  resp.diagnostics.Append(req.state.Get(state));
  if (resp.diagnostics.HasError()) return;
  if (!requireClient(client, "Close failed", resp.diagnostics)) return;

  // Projects are closed, never deleted; one the API no longer knows is as good as closed.
  Status closed = client->CloseProject(stop, state.ID.ValueString());
  if (!closed && !api::IsNotFound(closed.error())) {
    resp.diagnostics.AddError("Close failed", closed.error().message());
  }
}

// ---- ImportState

void projectResource::ImportState(std::stop_token, const fw::ImportStateRequest& req,
                                  fw::ImportStateResponse& resp) {
  // The id is not checked here: the read Terraform runs next asks the API for it.
  fw::ImportStatePassthroughID(fw::Path::Root("id"), req, resp);
  // Whatever the configuration will say of these two, the provider cannot check it.
  resp.private_state.Set(kAssumedZone, "true");
  resp.private_state.Set(kAssumedAutoDelete, "true");
}

std::string projectResource::ImportIDForm() const {
  return "A project is imported by its id, the UUID the portal shows, such as "
         "8d3f6a1c-2b4e-4f7a-9c5d-1e0b7a6f3c28.";
}

// ---- Zone lookup

Result<std::string> projectResource::zoneIDByName(std::stop_token stop,
                                                  const std::string& name) const {
  auto zones = client->Zones(stop);
  if (!zones) return zones.error();
  for (const api::Zone& z : *zones) {
    if (z.Name != name) continue;
    // The first zone of that name decides, even when a later one of the same name is active.
    if (z.Status == "active") return z.ID;
    return Error(tfplugin::base::ErrorKind::kFailed,
                 "availability zone " + tfplugin::base::Quote(name) + " is " + z.Status);
  }
  return Error(tfplugin::base::ErrorKind::kFailed,
               "unknown availability zone " + tfplugin::base::Quote(name));
}

Result<std::optional<std::string>> projectResource::zoneNameByID(std::stop_token stop,
                                                                 const std::string& id) const {
  auto zones = client->Zones(stop);
  if (!zones) return zones.error();
  for (const api::Zone& z : *zones) {
    if (z.ID == id) return std::optional<std::string>(z.Name);
  }
  return std::optional<std::string>();
}

}  // namespace tidewarden::provider
