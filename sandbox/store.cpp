/*
 * Keeps zones, organizations, projects and tokens in memory and applies the API's rules to them,
 * reporting a refusal as an ApiError with an HTTP status and a short code. DefaultSeed or
 * ParseSeed supplies the starting data, which the constructor loads. After that, the methods that
 * touch the collections hold mu_ while they do and return copies, so no caller keeps a pointer
 * into them. Each collection is a Keyed, a map by id plus a list of ids in order of insertion, and
 * both must hold the same ids. The Keyed methods and Now take no lock themselves.
 */
#include "sandbox/store.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "sandbox/util.h"

namespace tidewarden::sandbox {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "ü" is C3 BC: C3
// counts, BC masked with C0 gives 80 and does not, so the result is 1.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// These statuses block updating, closing and creating tokens. Any other string, even an unknown
// one, counts as unfinished.
bool IsFinishedStatus(std::string_view status) {
  return status == "closing" || status == "closed" || status == "deleted";
}

// The zone in "maintenance" gives CreateProject a case to refuse with zone_not_active.
Seed DefaultSeed() {
  Seed seed;
  seed.zones = {
      {"5b1f0c9e-2d3a-4c6b-9e1f-0a7d3c5e8b21", "de01-1", "active", "tidewarden", "Frankfurt",
       "object"},
      {"9c4e7a12-6f8b-4d05-a3c9-1e2b4f6d8a03", "de01-2", "active", "tidewarden", "Nuremberg",
       "object"},
      {"e2a8d4f6-0b1c-4e3a-8f7d-5c9b2a1e6d44", "ch01-1", "maintenance", "tidewarden", "Zurich",
       "object"},
  };
  seed.organizations = {
      {"3f6c2b8e-4a1d-4f9e-b7c5-0d2e8a6f1c90", "Sandbox Org", "active", "owner"},
      {"a7d1e5c3-9b2f-4e8a-8c6d-2f4b0e9a7d15", "Sandbox Partner", "active", "member"},
  };
  return seed;
}

namespace {

// Reads the string members named in `fields` of every object in `list` into `out`.
template <typename T>
bool ReadSeedList(const nlohmann::json& doc, const char* key,
                  std::initializer_list<std::pair<const char*, std::string T::*>> fields,
                  std::vector<T>* out, std::string* error) {
  // A missing key adds nothing and is no error, whereas a null one fails the array check below.
  if (!doc.contains(key)) return true;
  const nlohmann::json& list = doc.at(key);
  if (!list.is_array()) {
    *error = std::string("\"") + key + "\" must be an array";
    return false;
  }
  // One set per list: a zone and an organization may share an id, two zones may not.
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& item = list[i];
    std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    if (!item.is_object()) {
      *error = where + " must be an object";
      return false;
    }
    T value{};
    for (const auto& [name, member] : fields) {
      auto it = item.find(name);
      // An absent or null member keeps the value it has in T{}.
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) {
        *error = where + "." + name + " must be a string";
        return false;
      }
      value.*member = it->template get<std::string>();
    }
    // The first entry of `fields` must be the id member. Testing it after the loop catches a
    // missing, null or empty id alike.
    const std::string& id = value.*(fields.begin()->second);
    if (id.empty()) {
      *error = where + ".id is required";
      return false;
    }
    // Without this check, Keyed::Put would let the later item silently replace the earlier one.
    if (!seen.insert(id).second) {
      *error = where + ".id \"" + id + "\" is repeated";
      return false;
    }
    out->push_back(std::move(value));
  }
  return true;
}

}  // namespace

bool ParseSeed(std::string_view json_text, Seed* seed, std::string* error) {
  // With exceptions off, bad text yields a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    *error = "seed is not valid JSON";
    return false;
  }
  if (!doc.is_object()) {
    *error = "seed must be a JSON object";
    return false;
  }
  // Filled separately so that an error in the organizations, found after the zones were read,
  // leaves *seed as it was.
  Seed parsed;
  if (!ReadSeedList<Zone>(doc, "zones",
                          {{"id", &Zone::id},
                           {"name", &Zone::name},
                           {"status", &Zone::status},
                           {"provider", &Zone::provider},
                           {"location_city", &Zone::location_city},
                           {"storage_type", &Zone::storage_type}},
                          &parsed.zones, error) ||
      !ReadSeedList<Organization>(doc, "organizations",
                                  {{"id", &Organization::id},
                                   {"name", &Organization::name},
                                   {"status", &Organization::status},
                                   {"role", &Organization::role}},
                                  &parsed.organizations, error)) {
    return false;
  }
  *seed = std::move(parsed);
  return true;
}

// --- Keyed ---

template <typename T>
T* Store::Keyed<T>::Find(const std::string& id) {
  // The pointer leads into `items`, so it may be used only while mu_ is held and the entry exists.
  auto it = items.find(id);
  return it == items.end() ? nullptr : &it->second;
}

template <typename T>
const T* Store::Keyed<T>::Find(const std::string& id) const {
  auto it = items.find(id);
  return it == items.end() ? nullptr : &it->second;
}

template <typename T>
void Store::Keyed<T>::Put(const std::string& id, T value) {
  // Replacing a value keeps the id's old place; only a new id is appended, so `order` never holds
  // an id twice.
  auto [it, inserted] = items.insert_or_assign(id, std::move(value));
  if (inserted) order.push_back(id);
}

template <typename T>
bool Store::Keyed<T>::Erase(const std::string& id) {
  // An unknown id returns early, which matters for the next line: erasing at order.end() would be
  // undefined behaviour.
  if (items.erase(id) == 0) return false;
  order.erase(std::find(order.begin(), order.end(), id));
  return true;
}

template <typename T>
std::vector<T> Store::Keyed<T>::Values() const {
  std::vector<T> out;
  out.reserve(order.size());
  // Walks `order`, not the map, to give insertion order. at() would throw if an id were listed but
  // not stored.
  for (const std::string& id : order) out.push_back(items.at(id));
  return out;
}

// --- Store ---

Store::Store(Seed seed, const Clock& clock) : clock_(clock) {
  for (Zone& z : seed.zones) {
    std::string id = z.id;  // copied first: the argument order is unspecified
    zones_.Put(id, std::move(z));
  }
  for (Organization& o : seed.organizations) {
    std::string id = o.id;
    organizations_.Put(id, std::move(o));
  }
}

// Called with mu_ already held, so it must not lock: std::mutex is not recursive.
std::string Store::Now() const { return FormatRfc3339(clock_.Now()); }

std::vector<Zone> Store::ListZones() const {
  std::lock_guard<std::mutex> lock(mu_);
  return zones_.Values();
}

std::vector<Organization> Store::ListOrganizations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return organizations_.Values();
}

namespace {

// Returns the error, or nothing if the name is acceptable. Length is measured in code points, so
// accented letters do not use up the limit faster.
std::optional<ApiError> CheckName(const std::string& name) {
  if (name.empty()) return ApiError{400, "name_required"};
  if (CodePoints(name) > kMaxProjectNameLength) return ApiError{400, "name_too_long"};
  return std::nullopt;
}

}  // namespace

// The first failing check decides the answer, so their order is visible to clients. Nothing is
// stored until all have passed.
Result<Project> Store::CreateProject(const std::string& organization_id,
                                     const ProjectDraft& draft) {
  std::lock_guard<std::mutex> lock(mu_);
  if (organizations_.Find(organization_id) == nullptr) {
    return ApiError{404, "organization_not_found"};
  }
  if (auto err = CheckName(draft.name)) return *err;
  // A missing zone id is a malformed request, 400; an id that is given but unknown or not active
  // gets 422.
  if (draft.availability_zone_id.empty()) return ApiError{400, "availability_zone_id_required"};
  const Zone* zone = zones_.Find(draft.availability_zone_id);
  if (zone == nullptr) return ApiError{422, "zone_not_found"};
  if (zone->status != "active") return ApiError{422, "zone_not_active"};
  // Zero is accepted; an absent value becomes kDefaultRetentionDays below.
  if (draft.retention_days && *draft.retention_days < 0) {
    return ApiError{400, "invalid_retention_days"};
  }
  Project p;
  p.id = RandomUuid();
  p.name = draft.name;
  p.status = "active";
  p.organization_id = organization_id;
  p.availability_zone_id = draft.availability_zone_id;
  p.alert_email = draft.alert_email;
  p.billing_reference = draft.billing_reference;
  p.immutable_storage = draft.immutable_storage;
  p.auto_delete_after_retention = draft.auto_delete_after_retention;
  p.retention_days = draft.retention_days.value_or(kDefaultRetentionDays);
  p.created_at = Now();
  // Stores a copy, because p is also the return value.
  projects_.Put(p.id, p);
  return p;
}

Result<Project> Store::GetProject(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Project* p = projects_.Find(id);
  if (p == nullptr) return ApiError{404, "project_not_found"};
  return *p;
}

// Fields absent from the patch keep their values.
Result<Project> Store::UpdateProject(const std::string& id, const ProjectPatch& patch) {
  std::lock_guard<std::mutex> lock(mu_);
  Project* p = projects_.Find(id);
  if (p == nullptr) return ApiError{404, "project_not_found"};
  if (IsFinishedStatus(p->status)) return ApiError{409, "project_closed"};
  // The name is the only field that can be refused, so it is checked before any assignment; a
  // rejected patch changes nothing.
  if (patch.name) {
    if (auto err = CheckName(*patch.name)) return *err;
  }
  if (patch.name) p->name = *patch.name;
  if (patch.alert_email) p->alert_email = *patch.alert_email;
  if (patch.billing_reference) p->billing_reference = *patch.billing_reference;
  return *p;
}

Result<Project> Store::CloseProject(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Project* p = projects_.Find(id);
  if (p == nullptr) return ApiError{404, "project_not_found"};
  // Closing twice is therefore a 409, not a repeated success.
  if (IsFinishedStatus(p->status)) return ApiError{409, "project_closed"};
  p->status = "closed";
  // Closing stops backups at once; restores (read tokens) keep working until retention ends.
  for (auto& [tid, t] : tokens_.items) {
    // The tokens are switched off, not erased, so ListTokens still shows them.
    if (t.project_id == id && t.type == "write") t.is_active = false;
  }
  return *p;
}

Result<std::vector<Token>> Store::ListTokens(const std::string& project_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Separates an unknown project, 404, from one without tokens, which yields an empty list.
  // Finished projects can still be listed.
  if (projects_.Find(project_id) == nullptr) return ApiError{404, "project_not_found"};
  std::vector<Token> out;
  for (const std::string& tid : tokens_.order) {
    const Token& t = tokens_.items.at(tid);
    if (t.project_id == project_id) out.push_back(t);
  }
  return out;
}

Result<CreatedToken> Store::CreateToken(const std::string& project_id, const TokenDraft& draft) {
  std::lock_guard<std::mutex> lock(mu_);
  const Project* p = projects_.Find(project_id);
  if (p == nullptr) return ApiError{404, "project_not_found"};
  if (IsFinishedStatus(p->status)) return ApiError{409, "project_closed"};
  // The comparisons are exact, here and for the operating system: "linux" is refused.
  if (draft.type != "write" && draft.type != "read") return ApiError{400, "invalid_type"};
  if (draft.operating_system != "Linux" && draft.operating_system != "Windows") {
    return ApiError{400, "invalid_operating_system"};
  }
  // For all three limits zero passes, and an absent limit is stored as absent.
  if (draft.usage_count_limit && *draft.usage_count_limit < 0) {
    return ApiError{400, "invalid_usage_count_limit"};
  }
  if (draft.rate_limit_per_minute && *draft.rate_limit_per_minute < 0) {
    return ApiError{400, "invalid_rate_limit_per_minute"};
  }
  if (draft.rate_limit_per_hour && *draft.rate_limit_per_hour < 0) {
    return ApiError{400, "invalid_rate_limit_per_hour"};
  }
  // The plain secret exists only in this result. The store keeps its hash, so the secret cannot be
  // read back later.
  CreatedToken created{RandomUuid(), draft.type, "twbt_" + RandomBase64Url(32)};
  Token t;
  t.id = created.id;
  t.project_id = project_id;
  t.type = draft.type;
  t.operating_system = draft.operating_system;
  t.is_active = true;
  t.created_at = Now();
  t.usage_count_limit = draft.usage_count_limit;
  t.rate_limit_per_minute = draft.rate_limit_per_minute;
  t.rate_limit_per_hour = draft.rate_limit_per_hour;
  // Must be the same hash that FindTokenBySecret computes, or no issued token would be found.
  t.secret_sha256 = Sha256Hex(created.secret);
  tokens_.Put(created.id, std::move(t));
  return created;
}

Result<Done> Store::DeleteToken(const std::string& project_id, const std::string& token_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (projects_.Find(project_id) == nullptr) return ApiError{404, "project_not_found"};
  const Token* t = tokens_.Find(token_id);
  // A token of another project gets the same answer as one that does not exist.
  if (t == nullptr || t->project_id != project_id) return ApiError{404, "token_not_found"};
  tokens_.Erase(token_id);
  return Done{};
}

// Stores any string without the checks of CloseProject and without touching tokens: setting
// "closed" here leaves write tokens active.
bool Store::SetProjectStatus(const std::string& id, const std::string& status) {
  std::lock_guard<std::mutex> lock(mu_);
  Project* p = projects_.Find(id);
  if (p == nullptr) return false;
  p->status = status;
  return true;
}

bool Store::RemoveProject(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!projects_.Erase(id)) return false;
  // Ids are collected first because erasing from the map inside the loop over it would invalidate
  // the loop's iterator.
  std::vector<std::string> orphans;
  for (const auto& [tid, t] : tokens_.items) {
    if (t.project_id == id) orphans.push_back(tid);
  }
  for (const std::string& tid : orphans) tokens_.Erase(tid);
  return true;
}

// Needs only the token id, unlike DeleteToken, which also checks the project. False means there
// was no such token.
bool Store::RevokeToken(const std::string& token_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_.Erase(token_id);
}

bool Store::SetTokenActive(const std::string& token_id, bool active) {
  std::lock_guard<std::mutex> lock(mu_);
  Token* t = tokens_.Find(token_id);
  if (t == nullptr) return false;
  t->is_active = active;
  return true;
}

// Affects later CreateProject calls only; projects already in the zone stay as they are.
bool Store::SetZoneStatus(const std::string& zone_id, const std::string& status) {
  std::lock_guard<std::mutex> lock(mu_);
  Zone* z = zones_.Find(zone_id);
  if (z == nullptr) return false;
  z->status = status;
  return true;
}

void Store::PutZone(Zone zone) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = zone.id;
  zones_.Put(id, std::move(zone));
}

void Store::PutOrganization(Organization organization) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = organization.id;
  organizations_.Put(id, std::move(organization));
}

// Adds a project or replaces the one with the same id, without checking its organization, zone or
// name. Status and creation time are filled in only when empty, so a caller can set up a project
// with a past date.
void Store::PutProject(Project project) {
  std::lock_guard<std::mutex> lock(mu_);
  if (project.status.empty()) project.status = "active";
  if (project.created_at.empty()) project.created_at = Now();
  std::string id = project.id;
  projects_.Put(id, std::move(project));
}

// The same lookup as GetProject, with an empty optional in place of the 404.
std::optional<Project> Store::FindProject(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Project* p = projects_.Find(id);
  if (p == nullptr) return std::nullopt;
  return *p;
}

std::vector<Project> Store::Projects() const {
  std::lock_guard<std::mutex> lock(mu_);
  return projects_.Values();
}

std::vector<Token> Store::Tokens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_.Values();
}

std::optional<Token> Store::FindTokenBySecret(std::string_view secret) const {
  // Hashed before locking, so other callers do not wait for it.
  std::string hash = Sha256Hex(secret);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [tid, t] : tokens_.items) {
    // Inactive tokens match too, so the caller has to look at is_active itself.
    if (t.secret_sha256 == hash) return t;
  }
  return std::nullopt;
}

}  // namespace tidewarden::sandbox
