// The tidewarden management API client: token exchange with its JWT cache, authenticated JSON
// requests, the typed operations with their wire records, and the hand-over of the one Client to
// the resources and data sources. The wire format (JSON, HTTP) stays inside client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "framework/diagnostics.h"
#include "framework/resource.h"

namespace tfplugin::net {
class HttpTransport;
}  // namespace tfplugin::net

namespace tidewarden::provider {

using tfplugin::base::Error;
using tfplugin::base::Result;
using tfplugin::base::Status;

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

// ---- Errors.

// A request the API refused with a status outside 200..299. Carried inside an Error of kind kAPI.
struct APIError {
  std::int64_t Status = 0;
  std::string Code;

  // "tidewarden API: HTTP <Status> (<Code>)".
  std::string Error() const;
  // The error value that carries this refusal.
  tfplugin::base::Error ToError() const;
};

// The APIError that `err` itself is; nothing when err is another error or merely wraps one.
std::optional<APIError> AsAPIError(const tfplugin::base::Error& err);

// True exactly when `err` is itself an APIError with status 404; causes are not followed.
bool IsNotFound(const tfplugin::base::Error& err);

// ---- The client.

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How a client reaches the API. Production clients use a 30 s time-out, the steady clock and the
// real HTTP client, which reads SSL_CERT_FILE, SSL_CERT_DIR and the proxy variables through `env`.
struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  // of the real HTTP client; unused with `transport`
  MonotonicClock now{};                      // empty: std::chrono::steady_clock::now
  tfplugin::base::Getenv env{};              // empty: the process's environment
  // Empty: a net::HttpClient made from `timeout` and `env`. Tests hand a fake here.
  std::shared_ptr<tfplugin::net::HttpTransport> transport{};
};

// One Client per provider configuration, shared through std::shared_ptr and never copied. All
// operations are safe to call from many threads at once; only the JWT cache is locked (by `mu_`).
class Client {
 public:
  Client(std::string apiBase, std::string tokenURL, std::string apiKey, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The nine operations. Errors come from the request unchanged, so IsNotFound applies to them.
  // A stop cancels each of them, except that CreateProject and CreateToken, once their request
  // has gone out, wait for its answer.
  Result<std::vector<Zone>> Zones(std::stop_token ctx);
  Result<std::vector<Organization>> Organizations(std::stop_token ctx);
  Result<std::optional<Project>> GetProject(std::stop_token ctx, std::string_view id);
  Result<std::optional<Project>> CreateProject(std::stop_token ctx, std::string_view organizationID,
                                               const CreateProjectRequest& body);
  Result<std::optional<Project>> UpdateProject(std::stop_token ctx, std::string_view id,
                                               const UpdateProjectRequest& body);
  Status CloseProject(std::stop_token ctx, std::string_view id);
  Result<std::vector<TokenMeta>> ListTokens(std::stop_token ctx, std::string_view projectID);
  Result<std::optional<CreatedToken>> CreateToken(std::stop_token ctx, std::string_view projectID,
                                                  const CreateTokenRequest& body);
  Status DeleteToken(std::stop_token ctx, std::string_view projectID, std::string_view tokenID);

  const std::string& apiBase() const { return apiBase_; }
  const std::string& tokenURL() const { return tokenURL_; }

 private:
  // Reads a successful answer's body; returns the reading error.
  using Target = std::function<Status(std::string_view body)>;

  // What a stop does to a request in flight.
  enum class OnStop {
    kCancel,          // the request is abandoned at once, wherever it stands
    kFinishOnceSent,  // once sent, it runs to its answer (bounded by the time-out): a creation
                      // whose answer were dropped would leave an object nobody tracks
  };

  // One authenticated JSON request: `path` is relative to the API base and already escaped;
  // `body` is compact JSON text or nothing. With no target the body of a 2xx answer is not
  // looked at. The token exchange before it is always cancelled by a stop, whatever `onStop`
  // says.
  Status doRequest(std::stop_token ctx, std::string_view method, std::string_view path,
                   const std::string* body, const Target& target, OnStop onStop = OnStop::kCancel);

  // A JWT from the cache or from a new exchange at the token endpoint. Holds `mu_` throughout.
  Result<std::string> token(std::stop_token ctx);

  const std::string apiBase_;
  const std::string tokenURL_;
  const std::string apiKey_;
  const std::shared_ptr<tfplugin::net::HttpTransport> http_;
  const MonotonicClock now_;

  std::mutex mu_;  // guards jwt_ and jwtUntil_
  std::string jwt_;
  std::chrono::steady_clock::time_point jwtUntil_{};
};

// A client for production: 30 s time-out, steady clock. Performs no I/O and cannot fail.
std::shared_ptr<Client> NewClient(std::string apiBase, std::string tokenURL, std::string apiKey);
// A client with other settings: the provider's environment seam, or a test's time-out, clock or
// transport.
std::shared_ptr<Client> NewClient(std::string apiBase, std::string tokenURL, std::string apiKey,
                                  ClientOptions options);

// Escapes one path segment: unreserved characters and "$&+:=@" stand, every other byte is %XX.
std::string EscapePathSegment(std::string_view s);
// application/x-www-form-urlencoded escaping of one name or value (space as "+").
std::string EscapeFormValue(std::string_view s);

// ---- Hand-over to the resource and data-source types.

// The Client the provider data carries. Nothing (and no diagnostic) for empty provider data;
// nothing and an "Internal error" diagnostic for provider data of another type.
std::shared_ptr<Client> clientFrom(const tfplugin::framework::ProviderData& providerData,
                                   tfplugin::framework::Diagnostics& diags);

// What a type does with its client, as the "not configured" diagnostic names it.
enum class ClientUse {
  kCallAPI,  // resources: "to call the tidewarden API with"
  kRead,     // data sources: "to read with"
};

// Terraform drives resource and data-source operations only after a successful provider
// configuration, which always hands over a client; an operation without one means the platform
// ran out of order. True when `client` is set; otherwise adds that error under `summary`.
bool requireClient(const std::shared_ptr<Client>& client, const char* summary,
                   tfplugin::framework::Diagnostics& diags, ClientUse use = ClientUse::kCallAPI);

// A resource or data-source type (`Base`) named "<provider>_<suffix>" that holds the shared
// Client: Configure takes it from the provider data. One instance per operation; it does not own
// the client.
template <class Base>
class withClient : public Base {
 public:
  explicit withClient(const char* typeSuffix) : typeSuffix_(typeSuffix) {}

  void Metadata(const tfplugin::framework::MetadataRequest& req,
                tfplugin::framework::MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + typeSuffix_;
  }
  void Configure(const tfplugin::framework::ConfigureRequest& req,
                 tfplugin::framework::ConfigureResponse& resp) override {
    client = clientFrom(req.provider_data, resp.diagnostics);
  }

  std::shared_ptr<Client> client;

 private:
  const char* const typeSuffix_;  // a literal: "_project", "_zones", ...
};

}  // namespace tidewarden::provider
