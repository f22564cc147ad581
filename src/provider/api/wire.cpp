/*
 * Maps the API's JSON to the client's records and its request bodies back to JSON. Each ReadJson
 * overload pairs JSON names with members and leaves the reading to net::ReadObject; the envelope
 * overloads unwrap the single named member that holds an answer's payload. The WriteJson overloads
 * collect members in a JsonObject and decide whether an unset optional is left out or sent as
 * null.
 */
#include "provider/api/wire.h"

namespace tidewarden::provider::api {
namespace net = tfplugin::net;

// All members of Zone are strings, so a name paired with the wrong member still compiles. Check
// the pairs by eye when changing them.
Status ReadJson(const net::JsonValue& v, Zone& out) {
  return net::ReadObject(
      v, out, net::MakeField("id", &Zone::ID), net::MakeField("name", &Zone::Name),
      net::MakeField("status", &Zone::Status), net::MakeField("provider", &Zone::Provider),
      net::MakeField("location_city", &Zone::LocationCity),
      net::MakeField("storage_type", &Zone::StorageType));
}

Status ReadJson(const net::JsonValue& v, Organization& out) {
  return net::ReadObject(
      v, out, net::MakeField("id", &Organization::ID), net::MakeField("name", &Organization::Name),
      net::MakeField("status", &Organization::Status), net::MakeField("role", &Organization::Role));
}

// The alert email, billing reference and retention days are optionals, so an unset value stays
// distinct from an empty string or 0.
Status ReadJson(const net::JsonValue& v, Project& out) {
  return net::ReadObject(v, out, net::MakeField("id", &Project::ID),
                         net::MakeField("name", &Project::Name),
                         net::MakeField("status", &Project::Status),
                         net::MakeField("organization_id", &Project::OrganizationID),
                         net::MakeField("availability_zone_id", &Project::AvailabilityZoneID),
                         net::MakeField("alert_email", &Project::AlertEmail),
                         net::MakeField("billing_reference", &Project::BillingReference),
                         net::MakeField("immutable_storage", &Project::ImmutableStorage),
                         net::MakeField("retention_days", &Project::RetentionDays),
                         net::MakeField("created_at", &Project::CreatedAt));
}

Status ReadJson(const net::JsonValue& v, TokenMeta& out) {
  return net::ReadObject(v, out, net::MakeField("id", &TokenMeta::ID),
                         net::MakeField("type", &TokenMeta::Type),
                         net::MakeField("operating_system", &TokenMeta::OperatingSystem),
                         net::MakeField("is_active", &TokenMeta::IsActive),
                         net::MakeField("created_at", &TokenMeta::CreatedAt));
}

Status ReadJson(const net::JsonValue& v, CreatedToken& out) {
  return net::ReadObject(v, out, net::MakeField("id", &CreatedToken::ID),
                         net::MakeField("type", &CreatedToken::Type),
                         net::MakeField("secret", &CreatedToken::Secret));
}

// token() checks both values afterwards: it refuses an empty access token and replaces a lifetime
// that is not positive.
Status ReadJson(const net::JsonValue& v, tokenResponse& out) {
  return net::ReadObject(v, out, net::MakeField("access_token", &tokenResponse::AccessToken),
                         net::MakeField("expires_in", &tokenResponse::ExpiresIn));
}

// The list sits under a name of its own, as in {"zones":[{"id":"z1"}]}.
Status ReadJson(const net::JsonValue& v, zonesEnvelope& out) {
  return net::ReadObject(v, out, net::MakeField("zones", &zonesEnvelope::Zones));
}

Status ReadJson(const net::JsonValue& v, organizationsEnvelope& out) {
  return net::ReadObject(v, out,
                         net::MakeField("organizations", &organizationsEnvelope::Organizations));
}

// Shared by GetProject, CreateProject and UpdateProject, so a change here affects all three.
Status ReadJson(const net::JsonValue& v, projectEnvelope& out) {
  return net::ReadObject(v, out, net::MakeField("project", &projectEnvelope::Project));
}

Status ReadJson(const net::JsonValue& v, tokensEnvelope& out) {
  return net::ReadObject(v, out, net::MakeField("tokens", &tokensEnvelope::Tokens));
}

// Differs from the overload above by one letter in the name: "token" holds the one created token,
// "tokens" the list.
Status ReadJson(const net::JsonValue& v, tokenEnvelope& out) {
  return net::ReadObject(v, out, net::MakeField("token", &tokenEnvelope::Token));
}

// When this fails or leaves the text empty, doRequest keeps the code "unknown".
Status ReadJson(const net::JsonValue& v, errorBody& out) {
  return net::ReadObject(v, out, net::MakeField("error", &errorBody::Error));
}

// JsonObject writes its members in ascending order of their names.

std::string WriteJson(const CreateProjectRequest& r) {
  net::JsonObject body;
  body.Set("name", r.Name);
  body.Set("availability_zone_id", r.AvailabilityZoneID);
  body.Set("immutable_storage", r.ImmutableStorage);
  body.Set("auto_delete_after_retention", r.AutoDeleteAfterRetention);
  // Tests presence, not content: an optional holding an empty string is sent as "", and a
  // retention of 0 days as 0. The two flags above always go out, even when false.
  if (r.AlertEmail) body.Set("alert_email", *r.AlertEmail);
  if (r.BillingReference) body.Set("billing_reference", *r.BillingReference);
  if (r.RetentionDays) body.Set("retention_days", *r.RetentionDays);
  return body.Write();
}

std::string WriteJson(const UpdateProjectRequest& r) {
  // The return type is spelled out because the two returns differ in type, which a lambda cannot
  // deduce.
  auto textOrNull = [](const std::optional<std::string>& v) -> net::JsonScalar {
    if (!v) return nullptr;
    return *v;
  };
  net::JsonObject body;
  body.Set("name", r.Name);
  // An unset value must go out as null here, not be left out: without an alert email the body is
  // {"alert_email":null,"billing_reference":"b","name":"n"}.
  body.Set("alert_email", textOrNull(r.AlertEmail));
  body.Set("billing_reference", textOrNull(r.BillingReference));
  return body.Write();
}

std::string WriteJson(const CreateTokenRequest& r) {
  net::JsonObject body;
  body.Set("type", r.Type);
  body.Set("operating_system", r.OperatingSystem);
  // An unset limit is left out of the body, while a limit of 0 is present and goes out as 0.
  if (r.UsageCountLimit) body.Set("usage_count_limit", *r.UsageCountLimit);
  if (r.RateLimitPerMinute) body.Set("rate_limit_per_minute", *r.RateLimitPerMinute);
  if (r.RateLimitPerHour) body.Set("rate_limit_per_hour", *r.RateLimitPerHour);
  return body.Write();
}

}  // namespace tidewarden::provider::api
