/*
 * Maps one HTTP request to one JSON reply. Handle sends the token path to HandleToken; other
 * requests pass a bearer check, have their path split into segments and go to HandleApi, which
 * matches route shapes. Bodies are parsed by ParseObjectBody and read through a BodyReader, whose
 * error has to be checked before the draft or patch reaches the store. Store and Auth results
 * carry their own refusal status, which Error turns into the reply.
 */
#include "sandbox/api.h"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/strings.h"
#include "sandbox/util.h"

namespace tidewarden::sandbox {

using OrderedJson = nlohmann::ordered_json;

namespace {

// The status travels only as the HTTP status; the body holds just the code, as in
// {"error":"not_found"} sent with 404.
ServerReply Error(const ApiError& e) { return JsonReply(e.status, OrderedJson{{"error", e.code}}); }

ServerReply Error(int status, std::string code) { return Error(ApiError{status, std::move(code)}); }

template <typename T>
OrderedJson Nullable(const std::optional<T>& v) {
  // Both arms are spelled as OrderedJson because the conditional operator needs one common type.
  // An empty optional becomes null, so the member stays in the record instead of vanishing.
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// ordered_json keeps insertion order, so the members are written in the order listed here.
OrderedJson ToJson(const Zone& z) {
  return {{"id", z.id},
          {"name", z.name},
          {"status", z.status},
          {"provider", z.provider},
          {"location_city", z.location_city},
          {"storage_type", z.storage_type}};
}

OrderedJson ToJson(const Organization& o) {
  return {{"id", o.id}, {"name", o.name}, {"status", o.status}, {"role", o.role}};
}

// The API's records carry exactly these members. What the platform keeps beside them (a
// project's auto_delete_after_retention, a token's limits) it never reports.
OrderedJson ToJson(const Project& p) {
  return {{"id", p.id},
          {"name", p.name},
          {"status", p.status},
          {"organization_id", p.organization_id},
          {"availability_zone_id", p.availability_zone_id},
          {"alert_email", Nullable(p.alert_email)},
          {"billing_reference", Nullable(p.billing_reference)},
          {"immutable_storage", p.immutable_storage},
          {"retention_days", Nullable(p.retention_days)},
          {"created_at", p.created_at}};
}

// The form used for listings, without the secret: HandleApi writes that only in the answer to the
// POST that creates the token.
OrderedJson ToJson(const Token& t) {
  return {{"id", t.id},
          {"type", t.type},
          {"operating_system", t.operating_system},
          {"is_active", t.is_active},
          {"created_at", t.created_at}};
}

// The answer about one project, or the refusal instead of it.
ServerReply ProjectReply(int status, const Result<Project>& p) {
  // The status argument applies to success alone; a refusal brings its own, so a failed create is
  // not answered with 201.
  if (!p.ok()) return Error(p.error());
  return JsonReply(status, OrderedJson{{"project", ToJson(p.value())}});
}

// Reads typed members of a request body. The first wrong type is kept as the refusal
// "invalid_<member>"; later reads then yield nothing.
class BodyReader {
 public:
  explicit BodyReader(const nlohmann::json& obj) : obj_(obj) {}

  // Callers read every member first and check this once. After a failure the remaining reads give
  // nullopt and value_or fills in defaults, so a draft must not be used while an error is set.
  const std::optional<ApiError>& error() const { return error_; }

  // Absent or null: nullopt.
  std::optional<std::string> String(const char* name) {
    const nlohmann::json* m = Member(name);
    if (m == nullptr || m->is_null()) return std::nullopt;
    // The comma expression records the refusal and returns nullopt in a single statement.
    if (!m->is_string()) return Fail(name), std::nullopt;
    return m->get<std::string>();
  }

  // Absent: nullopt; null: an engaged optional holding nullopt.
  std::optional<std::optional<std::string>> NullableString(const char* name) {
    // The outer optional says whether the member was sent, the inner one whether it holds text. A
    // PATCH can thus tell {} from {"alert_email": null}, which String would merge.
    const nlohmann::json* m = Member(name);
    if (m == nullptr) return std::nullopt;
    if (m->is_null()) return std::optional<std::string>();
    if (!m->is_string()) return Fail(name), std::nullopt;
    return std::optional<std::string>(m->get<std::string>());
  }

  // Nothing is coerced: 1 or "true" is refused, not taken as true.
  std::optional<bool> Bool(const char* name) {
    const nlohmann::json* m = Member(name);
    if (m == nullptr || m->is_null()) return std::nullopt;
    if (!m->is_boolean()) return Fail(name), std::nullopt;
    return m->get<bool>();
  }

  std::optional<int64_t> Int(const char* name) {
    const nlohmann::json* m = Member(name);
    if (m == nullptr || m->is_null()) return std::nullopt;
    // The parser stores negative integers as signed and the others as unsigned, and
    // is_number_integer is true for both. So -5 returns here and 30 goes through the range check
    // below. 9223372036854775808, one above the int64_t maximum, is refused, as is 30.0, which is
    // a float.
    if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
    if (m->is_number_unsigned() &&
        m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(m->get<uint64_t>());
    }
    return Fail(name), std::nullopt;
  }

 private:
  const nlohmann::json* Member(const char* name) {
    // Looking nothing up after a failure is what keeps the first error from being overwritten by a
    // later one.
    if (error_) return nullptr;
    auto it = obj_.find(name);
    return it == obj_.end() ? nullptr : &*it;
  }
  void Fail(const char* name) { error_ = ApiError{400, std::string("invalid_") + name}; }

  // Refers to the caller's body, which must outlive the reader.
  const nlohmann::json& obj_;
  std::optional<ApiError> error_;
};

// Parses a JSON object body, refusing other media types and other JSON values.
std::optional<ApiError> ParseObjectBody(const ServerRequest& call, nlohmann::json* out) {
  // The media type is checked before parsing, so a wrong type gives 415 even when the body is also
  // malformed. A missing header is treated as an empty one.
  if (MediaType(call.header("Content-Type").value_or("")) != "application/json") {
    return ApiError{415, "unsupported_media_type"};
  }
  *out = nlohmann::json::parse(call.body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value. Valid JSON such as [] or null
  // parses but is refused here, since the readers expect an object.
  if (out->is_discarded() || !out->is_object()) return ApiError{400, "invalid_json"};
  return std::nullopt;
}

// Splits at '&' and at the first '=' before decoding, so an escaped %26 or %3D inside a value is
// not taken for a separator. On false the form may already hold earlier pairs and should be
// dropped.
bool ParseForm(std::string_view body, std::map<std::string, std::string>* form) {
  while (!body.empty()) {
    std::string_view pair = body.substr(0, body.find('&'));
    // The extra 1 skips the '&'. The last pair has none: for "a=1" the sum is 4 with 3 characters
    // left, and the min prevents removing more than there is.
    body.remove_prefix(std::min(body.size(), pair.size() + 1));
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without '=' eq is npos, so the whole pair is the name and the value is empty: "a" reads like
    // "a=".
    std::optional<std::string> name = tfplugin::base::PercentDecodeStrict(pair.substr(0, eq), true);
    std::optional<std::string> value =
        eq == std::string_view::npos
            ? std::string()
            : tfplugin::base::PercentDecodeStrict(pair.substr(eq + 1), true);
    if (!name || !value) return false;
    form->emplace(std::move(*name), std::move(*value));  // the first of a repeated field wins
  }
  return true;
}

}  // namespace

// Builds the same object as ProjectReply, for callers that need the text and not a reply.
std::string ProjectAnswer(const Project& project) {
  return WriteJson(OrderedJson{{"project", ToJson(project)}});
}

bool Api::Serves(std::string_view target) {
  // Without a '?' find gives npos and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kTokenPath) return true;
  return IsUnder(path, kApiBasePath);
}

ServerReply Api::Handle(const ServerRequest& call) const {
  const std::string_view path = call.path;
  // Handled before the bearer check, because a client comes here to get its first token.
  if (path == kTokenPath) return HandleToken(call);
  if (!Serves(call.target)) return Error(404, "not_found");
  // Authentication comes before routing, so an unauthenticated client learns nothing of which
  // paths exist.
  const std::string auth = call.header("Authorization").value_or("");
  // Seven characters including the space. A header of that length or shorter has no token after
  // the scheme, so "Bearer " is refused before Verify is asked.
  static constexpr std::string_view kBearer = "bearer ";
  if (auth.size() <= kBearer.size() ||
      !tfplugin::base::EqualsIgnoreCase(auth.substr(0, kBearer.size()), kBearer) ||
      !auth_.Verify(std::string_view(auth).substr(kBearer.size()))) {
    return Error(401, "unauthorized");
  }
  std::vector<std::string> segments;
  // The base path itself names no resource. Past this line there is text after the base to split.
  if (path.size() == kApiBasePath.size()) return Error(404, "not_found");
  if (!SplitPath(path.substr(kApiBasePath.size()), &segments)) {
    return Error(400, "invalid_path");
  }
  return HandleApi(call, segments);
}

ServerReply Api::HandleToken(const ServerRequest& call) const {
  if (call.method != "POST") return Error(405, "method_not_allowed");
  std::map<std::string, std::string> form;
  // A wrong media type and a malformed form share one 400 here, unlike the JSON routes, which
  // answer 415 for the type.
  if (MediaType(call.header("Content-Type").value_or("")) != "application/x-www-form-urlencoded" ||
      !ParseForm(call.body, &form)) {
    return Error(400, "invalid_request");
  }
  Result<Grant> grant = auth_.Exchange(form);
  if (!grant.ok()) return Error(grant.error());
  return JsonReply(200, OrderedJson{{"access_token", grant.value().access_token},
                                    {"token_type", "Bearer"},
                                    {"expires_in", grant.value().expires_in},
                                    {"scope", kGrantedScope}});
}

// Each route checks its method after the shape has matched, so a known path with another method
// gives 405 and an unknown path falls through to 404. r[1] and r[3] are read only under shapes
// that have those segments.
ServerReply Api::HandleApi(const ServerRequest& call, const std::vector<std::string>& r) const {
  const std::string& m = call.method;
  auto route = [&](std::initializer_list<const char*> shape) { return MatchesRoute(r, shape); };
  auto not_allowed = [] { return Error(405, "method_not_allowed"); };

  if (route({"zones"})) {
    if (m != "GET") return not_allowed();
    // Starts as an array so that an empty store answers [] and not null.
    OrderedJson list = OrderedJson::array();
    for (const Zone& z : store_.ListZones()) list.push_back(ToJson(z));
    return JsonReply(200, OrderedJson{{"zones", list}});
  }
  if (route({"organizations"})) {
    if (m != "GET") return not_allowed();
    OrderedJson list = OrderedJson::array();
    for (const Organization& o : store_.ListOrganizations()) list.push_back(ToJson(o));
    return JsonReply(200, OrderedJson{{"organizations", list}});
  }
  if (route({"organizations", kAnySegment, "projects"})) {
    if (m != "POST") return not_allowed();
    nlohmann::json body;
    if (auto err = ParseObjectBody(call, &body)) return Error(*err);
    BodyReader in(body);
    ProjectDraft d;
    d.name = in.String("name").value_or("");
    d.availability_zone_id = in.String("availability_zone_id").value_or("");
    d.immutable_storage = in.Bool("immutable_storage").value_or(false);
    // Absent and null both mean true, the opposite of immutable_storage above.
    d.auto_delete_after_retention = in.Bool("auto_delete_after_retention").value_or(true);
    d.alert_email = in.String("alert_email");
    d.billing_reference = in.String("billing_reference");
    d.retention_days = in.Int("retention_days");
    // Must come before the store call: a member of the wrong type has left its default in the
    // draft.
    if (in.error()) return Error(*in.error());
    return ProjectReply(201, store_.CreateProject(r[1], d));
  }
  if (route({"projects", kAnySegment})) {
    if (m == "GET") {
      return ProjectReply(200, store_.GetProject(r[1]));
    }
    if (m == "PATCH") {
      nlohmann::json body;
      if (auto err = ParseObjectBody(call, &body)) return Error(*err);
      BodyReader in(body);
      ProjectPatch patch;
      // String gives nullopt for both absent and null, so contains tells them apart: absent leaves
      // patch.name untouched, null passes on an empty name.
      if (body.contains("name")) {
        // A null name cannot clear it: it is required.
        patch.name = in.String("name").value_or("");
      }
      patch.alert_email = in.NullableString("alert_email");
      patch.billing_reference = in.NullableString("billing_reference");
      if (in.error()) return Error(*in.error());
      return ProjectReply(200, store_.UpdateProject(r[1], patch));
    }
    return not_allowed();
  }
  if (route({"projects", kAnySegment, "close"})) {
    if (m != "POST") return not_allowed();
    return ProjectReply(200, store_.CloseProject(r[1]));
  }
  if (route({"projects", kAnySegment, "tokens"})) {
    if (m == "GET") {
      Result<std::vector<Token>> tokens = store_.ListTokens(r[1]);
      if (!tokens.ok()) return Error(tokens.error());
      OrderedJson list = OrderedJson::array();
      for (const Token& t : tokens.value()) list.push_back(ToJson(t));
      return JsonReply(200, OrderedJson{{"tokens", list}});
    }
    if (m == "POST") {
      nlohmann::json body;
      if (auto err = ParseObjectBody(call, &body)) return Error(*err);
      BodyReader in(body);
      TokenDraft d;
      d.type = in.String("type").value_or("");
      d.operating_system = in.String("operating_system").value_or("");
      d.usage_count_limit = in.Int("usage_count_limit");
      d.rate_limit_per_minute = in.Int("rate_limit_per_minute");
      d.rate_limit_per_hour = in.Int("rate_limit_per_hour");
      if (in.error()) return Error(*in.error());
      Result<CreatedToken> t = store_.CreateToken(r[1], d);
      if (!t.ok()) return Error(t.error());
      const CreatedToken& c = t.value();
      // The secret appears in this answer alone; later listings go through ToJson, which omits it.
      return JsonReply(
          201, OrderedJson{{"token", {{"id", c.id}, {"type", c.type}, {"secret", c.secret}}}});
    }
    return not_allowed();
  }
  if (route({"projects", kAnySegment, "tokens", kAnySegment})) {
    if (m != "DELETE") return not_allowed();
    Result<Done> done = store_.DeleteToken(r[1], r[3]);
    if (!done.ok()) return Error(done.error());
    ServerReply none = ServerReply::Json(204, "");
    // A 204 answer has no body, so the content type that comes with a JSON reply is removed.
    none.content_type.clear();
    return none;
  }
  return Error(404, "not_found");
}

}  // namespace tidewarden::sandbox
