// The tidewarden management API client: token exchange with its JWT cache, authenticated JSON
// requests, and the typed operations with their wire records.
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

#include "base/error.h"
#include "net/http.h"
#include "net/json.h"

namespace tidewarden::provider {

using tfplugin::base::Error;
using tfplugin::base::Result;
using tfplugin::base::Status;
using tfplugin::net::JsonObject;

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

// Readers for the records (case-insensitive member names, strict types).
Status ReadJson(const tfplugin::net::JsonValue& v, Zone& out);
Status ReadJson(const tfplugin::net::JsonValue& v, Organization& out);
Status ReadJson(const tfplugin::net::JsonValue& v, Project& out);
Status ReadJson(const tfplugin::net::JsonValue& v, TokenMeta& out);
Status ReadJson(const tfplugin::net::JsonValue& v, CreatedToken& out);

// The token endpoint's answer as far as it is read.
struct tokenResponse {
  std::string AccessToken;     // access_token
  std::int64_t ExpiresIn = 0;  // expires_in
};
Status ReadJson(const tfplugin::net::JsonValue& v, tokenResponse& out);

// The body of a refused API request as far as it is read.
struct errorBody {
  std::string Error;  // error
};
Status ReadJson(const tfplugin::net::JsonValue& v, errorBody& out);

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

// Settings only tests change: production clients use a 30 s time-out and the steady clock.
struct ClientOptions {
  std::chrono::milliseconds timeout{30000};
  MonotonicClock now;  // empty: std::chrono::steady_clock::now
};

// One Client per provider configuration, shared through std::shared_ptr and never copied. All
// operations are safe to call from many threads at once; only the JWT cache is locked (by `mu`).
class Client {
 public:
  Client(std::string apiBase, std::string tokenURL, std::string apiKey, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The nine operations. Errors come from doRequest unchanged, so IsNotFound applies to them. A
  // stop cancels each of them, except that CreateProject and CreateToken, once their request has
  // gone out, wait for its answer.
  Result<std::vector<Zone>> Zones(std::stop_token ctx);
  Result<std::vector<Organization>> Organizations(std::stop_token ctx);
  Result<std::optional<Project>> GetProject(std::stop_token ctx, std::string_view id);
  Result<std::optional<Project>> CreateProject(std::stop_token ctx, std::string_view organizationID,
                                               const JsonObject& body);
  Result<std::optional<Project>> UpdateProject(std::stop_token ctx, std::string_view id,
                                               const JsonObject& body);
  Status CloseProject(std::stop_token ctx, std::string_view id);
  Result<std::vector<TokenMeta>> ListTokens(std::stop_token ctx, std::string_view projectID);
  Result<std::optional<CreatedToken>> CreateToken(std::stop_token ctx, std::string_view projectID,
                                                  const JsonObject& body);
  Status DeleteToken(std::stop_token ctx, std::string_view projectID, std::string_view tokenID);

  // Reads a successful answer's body; returns the reading error.
  using Target = std::function<Status(std::string_view body)>;

  // What a stop does to a request in flight.
  enum class OnStop {
    kCancel,          // the request is abandoned at once, wherever it stands
    kFinishOnceSent,  // once sent, it runs to its answer (bounded by the time-out): a creation
                      // whose answer were dropped would leave an object nobody tracks
  };

  // One authenticated JSON request: `path` is relative to the API base and already escaped. With
  // no target the body of a 2xx answer is not looked at. Used by the operations above. The token
  // exchange before it is always cancelled by a stop, whatever `onStop` says.
  Status doRequest(std::stop_token ctx, std::string_view method, std::string_view path,
                   const JsonObject* body, const Target& target, OnStop onStop = OnStop::kCancel);

  // A JWT from the cache or from a new exchange at the token endpoint. Holds `mu` throughout.
  Result<std::string> token(std::stop_token ctx);

  const std::string& apiBase() const { return apiBase_; }
  const std::string& tokenURL() const { return tokenURL_; }

 private:
  const std::string apiBase_;
  const std::string tokenURL_;
  const std::string apiKey_;
  const std::shared_ptr<tfplugin::net::HttpClient> http_;
  const MonotonicClock now_;

  std::mutex mu_;  // guards jwt_ and jwtUntil_
  std::string jwt_;
  std::chrono::steady_clock::time_point jwtUntil_{};
};

// A client for production: 30 s time-out, steady clock. Performs no I/O and cannot fail.
std::shared_ptr<Client> NewClient(std::string apiBase, std::string tokenURL, std::string apiKey);
// A client with test settings (shorter time-out, injected clock).
std::shared_ptr<Client> NewClient(std::string apiBase, std::string tokenURL, std::string apiKey,
                                  ClientOptions options);

// Escapes one path segment: unreserved characters and "$&+:=@" stand, every other byte is %XX.
std::string EscapePathSegment(std::string_view s);
// application/x-www-form-urlencoded escaping of one name or value (space as "+").
std::string EscapeFormValue(std::string_view s);

}  // namespace tidewarden::provider
