// The emulator's state: zones, organizations, projects and backup tokens, with the rules the
// management API applies to them. Knows nothing of HTTP or JSON; the request handler (api.h)
// translates between the wire and these calls.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sandbox/clock.h"

namespace tidewarden::sandbox {

// A refusal as the API reports it: HTTP status and the code of the {"error": code} body.
struct ApiError {
  int status = 0;
  std::string code;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// Either a value or an ApiError. Cheap to move; ask ok() before value().
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(ApiError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const ApiError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ApiError> v_;
};

// Success of an operation that hands back nothing.
struct Done {};

struct Zone {
  std::string id;
  std::string name;
  std::string status;
  std::string provider;
  std::string location_city;
  std::string storage_type;
};

struct Organization {
  std::string id;
  std::string name;
  std::string status;
  std::string role;
};

struct Project {
  std::string id;
  std::string name;
  std::string status;
  std::string organization_id;
  std::string availability_zone_id;
  std::optional<std::string> alert_email;
  std::optional<std::string> billing_reference;
  bool immutable_storage = false;
  bool auto_delete_after_retention = true;
  std::optional<int64_t> retention_days;
  std::string created_at;  // RFC 3339, UTC, whole seconds
};

// A backup token as the platform keeps it: the raw secret is never stored, only its SHA-256.
struct Token {
  std::string id;
  std::string project_id;
  std::string type;
  std::string operating_system;
  bool is_active = true;
  std::string created_at;
  std::optional<int64_t> usage_count_limit;
  std::optional<int64_t> rate_limit_per_minute;
  std::optional<int64_t> rate_limit_per_hour;
  std::string secret_sha256;  // lower-case hex
};

// The answer to a token creation: the only place the raw secret ever appears.
struct CreatedToken {
  std::string id;
  std::string type;
  std::string secret;
};

// What a create request asks for; the handler fills it from the JSON body.
struct ProjectDraft {
  std::string name;
  std::string availability_zone_id;
  bool immutable_storage = false;
  bool auto_delete_after_retention = true;
  std::optional<std::string> alert_email;
  std::optional<std::string> billing_reference;
  std::optional<int64_t> retention_days;
};

// A partial update: an absent member leaves the field alone; for the two optional fields a
// present std::nullopt inside clears it (JSON null).
struct ProjectPatch {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> alert_email;
  std::optional<std::optional<std::string>> billing_reference;
};

struct TokenDraft {
  std::string type;
  std::string operating_system;
  std::optional<int64_t> usage_count_limit;
  std::optional<int64_t> rate_limit_per_minute;
  std::optional<int64_t> rate_limit_per_hour;
};

// The catalogues the emulator starts with.
struct Seed {
  std::vector<Zone> zones;
  std::vector<Organization> organizations;
};

// Three zones (de01-1 and de01-2 active, ch01-1 in "maintenance") and two organizations.
Seed DefaultSeed();

// Reads a seed from JSON text: {"zones":[...], "organizations":[...]}; every member of a zone or
// organization is a string and "id" is required and unique. On failure returns false and
// describes the problem in *error.
bool ParseSeed(std::string_view json_text, Seed* seed, std::string* error);

// Retention a project gets when its create request leaves retention_days out.
inline constexpr int64_t kDefaultRetentionDays = 30;
// Longest project name, counted in Unicode code points.
inline constexpr size_t kMaxProjectNameLength = 100;

// Statuses after which a project takes no more changes.
bool IsFinishedStatus(std::string_view status);

// Thread-safe: every member takes the one lock, so the server's threads and a test may call it
// at once. The clock must outlive the store. Lists come back in creation order.
class Store {
 public:
  Store(Seed seed, const Clock& clock);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- Operations of the management API ---
  std::vector<Zone> ListZones() const;
  std::vector<Organization> ListOrganizations() const;
  Result<Project> CreateProject(const std::string& organization_id, const ProjectDraft& draft);
  Result<Project> GetProject(const std::string& id) const;
  Result<Project> UpdateProject(const std::string& id, const ProjectPatch& patch);
  // Sets the status to "closed" and deactivates the project's write tokens; a project that is
  // already closing, closed or deleted answers 409 "project_closed".
  Result<Project> CloseProject(const std::string& id);
  Result<std::vector<Token>> ListTokens(const std::string& project_id) const;
  Result<CreatedToken> CreateToken(const std::string& project_id, const TokenDraft& draft);
  Result<Done> DeleteToken(const std::string& project_id, const std::string& token_id);

  // --- Changes behind the client's back (tests, control endpoint) ---
  // Each returns false when the object does not exist.
  bool SetProjectStatus(const std::string& id, const std::string& status);
  bool RemoveProject(const std::string& id);      // gone entirely: later requests answer 404
  bool RevokeToken(const std::string& token_id);  // as if deleted in the portal
  bool SetTokenActive(const std::string& token_id, bool active);
  bool SetZoneStatus(const std::string& zone_id, const std::string& status);
  // Adds, or replaces the entry with the same id.
  void PutZone(Zone zone);
  void PutOrganization(Organization organization);
  // Inserts a project with a chosen id (for example one holding "/" or " "), or replaces it.
  void PutProject(Project project);

  // --- Inspection ---
  std::optional<Project> FindProject(const std::string& id) const;
  std::vector<Project> Projects() const;
  std::vector<Token> Tokens() const;  // all projects'
  // The token whose stored hash matches this raw secret, if any.
  std::optional<Token> FindTokenBySecret(std::string_view secret) const;

 private:
  template <typename T>
  struct Keyed {  // insertion-ordered map
    std::vector<std::string> order;
    std::map<std::string, T> items;
    T* Find(const std::string& id);
    const T* Find(const std::string& id) const;
    void Put(const std::string& id, T value);
    bool Erase(const std::string& id);
    std::vector<T> Values() const;
  };

  std::string Now() const;

  const Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  Keyed<Zone> zones_;
  Keyed<Organization> organizations_;
  Keyed<Project> projects_;
  Keyed<Token> tokens_;
};

}  // namespace tidewarden::sandbox
