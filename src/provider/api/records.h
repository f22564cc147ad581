// The tidewarden API's wire records and the typed bodies of its requests, as the resources and data
// sources see them: plain values, no JSON. Their JSON forms are in wire.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tidewarden::provider::api {

// ---- Wire records. Read by the JSON reading rules; nullable fields are std::optional.

struct Zone {
  std::string ID;            // id
  std::string Name;          // name
  std::string Status;        // status
  std::string Provider;      // provider
  std::string LocationCity;  // location_city
  std::string StorageType;   // storage_type
};

struct Organization {
  std::string ID;      // id
  std::string Name;    // name
  std::string Status;  // status
  std::string Role;    // role
};

struct Project {
  std::string ID;                               // id
  std::string Name;                             // name
  std::string Status;                           // status
  std::string OrganizationID;                   // organization_id
  std::string AvailabilityZoneID;               // availability_zone_id
  std::optional<std::string> AlertEmail;        // alert_email
  std::optional<std::string> BillingReference;  // billing_reference
  bool ImmutableStorage = false;                // immutable_storage
  std::optional<std::int64_t> RetentionDays;    // retention_days
  std::string CreatedAt;                        // created_at
};

struct TokenMeta {
  std::string ID;               // id
  std::string Type;             // type
  std::string OperatingSystem;  // operating_system
  bool IsActive = false;        // is_active
  std::string CreatedAt;        // created_at
};

struct CreatedToken {
  std::string ID;      // id
  std::string Type;    // type
  std::string Secret;  // secret
};

// ---- Typed requests. An optional member that holds nothing is left out of the body, except
// where a comment says it goes out as JSON null.

// The body of CreateProject.
struct CreateProjectRequest {
  std::string Name{};                             // name
  std::string AvailabilityZoneID{};               // availability_zone_id
  bool ImmutableStorage = false;                  // immutable_storage
  bool AutoDeleteAfterRetention = false;          // auto_delete_after_retention
  std::optional<std::string> AlertEmail{};        // alert_email
  std::optional<std::string> BillingReference{};  // billing_reference
  std::optional<std::int64_t> RetentionDays{};    // retention_days

  bool operator==(const CreateProjectRequest&) const = default;
};

// The body of UpdateProject: the three members the API changes in place, always all three.
struct UpdateProjectRequest {
  std::string Name{};                             // name
  std::optional<std::string> AlertEmail{};        // alert_email; nothing goes out as null
  std::optional<std::string> BillingReference{};  // billing_reference; nothing goes out as null

  bool operator==(const UpdateProjectRequest&) const = default;
};

// The body of CreateToken.
struct CreateTokenRequest {
  std::string Type{};                                // type
  std::string OperatingSystem{};                     // operating_system
  std::optional<std::int64_t> UsageCountLimit{};     // usage_count_limit
  std::optional<std::int64_t> RateLimitPerMinute{};  // rate_limit_per_minute
  std::optional<std::int64_t> RateLimitPerHour{};    // rate_limit_per_hour

  bool operator==(const CreateTokenRequest&) const = default;
};

}  // namespace tidewarden::provider::api
