#include "provider/resource_project_token.h"

#include "framework/schema.h"

namespace tidewarden::provider {

namespace fw = tfplugin::framework;

namespace {

// One instance per operation. `client` is set by Configure and shared with every other resource
// and data source; the instance does not own it. Offers no import.
class projectTokenResource final : public withClient<fw::Resource> {
 public:
  projectTokenResource() : withClient("_project_token") {}

  void Schema(const fw::SchemaRequest& req, fw::SchemaResponse& resp) override;
  // Creates the token and keeps the secret its answer shows this one time.
  void Create(std::stop_token stop, const fw::CreateRequest& req,
              fw::CreateResponse& resp) override;
  // Checks only that the token is still listed; a 404 for its project leaves the state too.
  void Read(std::stop_token stop, const fw::ReadRequest& req, fw::ReadResponse& resp) override;
  // Never planned, as every change replaces the token: an "Internal error" if called.
  void Update(std::stop_token stop, const fw::UpdateRequest& req,
              fw::UpdateResponse& resp) override;
  // Revokes the token; one the API no longer knows counts as revoked.
  void Delete(std::stop_token stop, const fw::DeleteRequest& req,
              fw::DeleteResponse& resp) override;
};

// What a create whose answer was lost leaves behind. The create is never sent again, and the
// secret exists only in that lost answer: the token, if issued, can only be revoked.
std::string tokenMayExist(const std::string& projectID) {
  return "\n\nA token may have been issued all the same: the provider never sends a create "
         "twice. Project " +
         projectID +
         " may now have an active token that no Terraform command knows, whose secret is lost. "
         "Revoke it in the portal (a token of the project that is not in the Terraform state); "
         "the next apply issues a new one.";
}

fw::NamedAttribute limitAttribute(const char* name) {
  return {name,
          fw::Int64Attribute{.optional = true, .plan_modifiers = {fw::Int64RequiresReplace()}}};
}

}  // namespace

// ---- Model

const fw::ModelTable<projectTokenModel>& projectTokenModel::Fields() {
  static const fw::ModelTable<projectTokenModel> table{
      {"id", &projectTokenModel::ID},
      {"project_id", &projectTokenModel::ProjectID},
      {"type", &projectTokenModel::Type},
      {"operating_system", &projectTokenModel::OperatingSystem},
      {"usage_count_limit", &projectTokenModel::UsageCountLimit},
      {"rate_limit_per_minute", &projectTokenModel::RatePerMinute},
      {"rate_limit_per_hour", &projectTokenModel::RatePerHour},
      {"secret", &projectTokenModel::Secret},
  };
  return table;
}

api::CreateTokenRequest tokenCreateBody(const projectTokenModel& plan) {
  auto limit = [](const fw::Int64Value& v) -> std::optional<std::int64_t> {
    if (v.IsNull()) return std::nullopt;
    return v.ValueInt64();
  };
  return api::CreateTokenRequest{
      .Type = plan.Type.ValueString(),
      .OperatingSystem = plan.OperatingSystem.ValueString(),
      .UsageCountLimit = limit(plan.UsageCountLimit),
      .RateLimitPerMinute = limit(plan.RatePerMinute),
      .RateLimitPerHour = limit(plan.RatePerHour),
  };
}

// ---- Factory

std::unique_ptr<fw::Resource> NewProjectTokenResource() {
  return std::make_unique<projectTokenResource>();
}

// ---- Schema

void projectTokenResource::Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) {
  resp.schema = fw::Schema{
      .version = 0,
      .markdown_description =
          "A backup token for a project. The raw secret exists only in the Terraform state "
          "(sensitive) — the platform stores a hash. Any change replaces the token.",
      .attributes =
          {
              {"id", fw::StringAttribute{.computed = true,
                                         .plan_modifiers = {fw::StringUseStateForUnknown()}}},
              {"project_id", fw::StringAttribute{.required = true,
                                                 .plan_modifiers = {fw::StringRequiresReplace()}}},
              {"type", fw::StringAttribute{.optional = true,
                                           .computed = true,
                                           .markdown_description =
                                               "`write` (backups) or `read` (restores).",
                                           .default_value = "write",
                                           .plan_modifiers = {fw::StringRequiresReplace()}}},
              {"operating_system",
               fw::StringAttribute{.optional = true,
                                   .computed = true,
                                   .markdown_description = "`Linux` or `Windows`.",
                                   .default_value = "Linux",
                                   .plan_modifiers = {fw::StringRequiresReplace()}}},
              limitAttribute("usage_count_limit"),
              limitAttribute("rate_limit_per_minute"),
              limitAttribute("rate_limit_per_hour"),
              {"secret",
               fw::StringAttribute{
                   .computed = true,
                   .sensitive = true,
                   .markdown_description =
                       "The raw token — show-once from the API, kept only in state.",
                   .plan_modifiers = {fw::StringUseStateForUnknown()}}},
          },
  };
}

// ---- Create

void projectTokenResource::Create(std::stop_token stop, const fw::CreateRequest& req,
                                  fw::CreateResponse& resp) {
  projectTokenModel plan;
  resp.diagnostics.Append(req.plan.Get(plan));
  resp.diagnostics.Append(req.plan.RequiredNulls("Token create failed"));
  if (resp.diagnostics.HasError()) return;
  if (!requireClient(client, "Token create failed", resp.diagnostics)) return;

  auto created = client->CreateToken(stop, plan.ProjectID.ValueString(), tokenCreateBody(plan));
  if (!created) {
    std::string detail = created.error().message();
    if (api::MayHaveBeenCarriedOut(created.error())) {
      detail += tokenMayExist(plan.ProjectID.ValueString());
    }
    resp.diagnostics.AddError("Token create failed", std::move(detail));
    return;
  }
  if (!created->has_value()) {
    resp.diagnostics.AddError(
        "Token create failed",
        "The API accepted the request but its answer carried no token, so its secret is lost. "
        "A token may have been issued: revoke unknown tokens of the project in the portal.");
    return;
  }

  // Everything else stays as planned: the API's echo of the type is not taken.
  plan.ID = fw::StringKnown((*created)->ID);
  plan.Secret = fw::StringKnown((*created)->Secret);
  resp.diagnostics.Append(resp.state.Set(plan));
}

// ---- Read

void projectTokenResource::Read(std::stop_token stop, const fw::ReadRequest& req,
                                fw::ReadResponse& resp) {
  projectTokenModel state;
  resp.diagnostics.Append(req.state.Get(state));
  if (resp.diagnostics.HasError()) return;
  if (!requireClient(client, "Token read failed", resp.diagnostics)) return;

  auto tokens = client->ListTokens(stop, state.ProjectID.ValueString());
  if (!tokens) {
    // The project itself is gone, and its tokens with it.
    if (api::IsNotFound(tokens.error())) {
      resp.state.RemoveResource();
      return;
    }
    resp.diagnostics.AddError("Token read failed", tokens.error().message());
    return;
  }
  // Existence is all a refresh checks: the listing carries no secret, and limits or activity
  // changed in the portal are not the configuration's business.
  for (const api::TokenMeta& t : *tokens) {
    if (t.ID == state.ID.ValueString()) {
      resp.diagnostics.Append(resp.state.Set(state));
      return;
    }
  }
  resp.state.RemoveResource();
}

// ---- Update

void projectTokenResource::Update(std::stop_token, const fw::UpdateRequest&,
                                  fw::UpdateResponse& resp) {
  // Every configurable attribute forces a replacement, so Terraform never plans an update.
  resp.diagnostics.AddError("Internal error", "tidewarden_project_token cannot update in place");
}

// ---- Delete

void projectTokenResource::Delete(std::stop_token stop, const fw::DeleteRequest& req,
                                  fw::DeleteResponse& resp) {
  projectTokenModel state;
  resp.diagnostics.Append(req.state.Get(state));
  if (resp.diagnostics.HasError()) return;
  if (!requireClient(client, "Token revoke failed", resp.diagnostics)) return;

  // A token the API no longer knows is as revoked as it gets.
  Status deleted = client->DeleteToken(stop, state.ProjectID.ValueString(), state.ID.ValueString());
  if (!deleted && !api::IsNotFound(deleted.error())) {
    resp.diagnostics.AddError("Token revoke failed", deleted.error().message());
  }
}

}  // namespace tidewarden::provider
