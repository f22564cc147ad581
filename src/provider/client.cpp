/*
 * Turns typed calls into authenticated HTTP requests and the JSON answers back into records. An
 * operation escapes its ids into a path, writes its body if it has one, and calls doRequest, which
 * gets a JWT from token before it sends anything. A 2xx body goes to the target made by Into,
 * which fills an envelope local to the operation, and the record is moved out of it. Other
 * statuses become an APIError carried in a base::Error, which IsNotFound can recognise. Concurrent
 * calls share the cached JWT and its expiry, both guarded by mu_.
 */
#include "provider/client.h"

#include <utility>

#include "net/http.h"
#include "net/json.h"
#include "provider/wire.h"

namespace tidewarden::provider {
namespace base = tfplugin::base;
namespace net = tfplugin::net;

namespace {

constexpr std::size_t kTokenBodyLimit = 1u << 20;  // 1 MiB
constexpr std::size_t kAPIBodyLimit = 4u << 20;    // 4 MiB
// Taken off the expiry at each cache check: a JWT with a lifetime of 300 s is reused for 240 s.
// One that lives 60 s or less is never served from the cache, so each request then makes its own
// exchange.
constexpr std::chrono::seconds kRefreshMargin{60};
// Used when expires_in is zero or negative; zero is also the field's value before reading.
constexpr std::int64_t kFallbackLifetimeSeconds = 300;
constexpr std::chrono::milliseconds kProductionTimeout{30000};

// The identity provider's client registered for service-account keys.
constexpr char kClientID[] = "zckoqntjdm-bex";
// Two scopes separated by a space, which EscapeFormValue sends as "profile+tidewarden_api".
constexpr char kScope[] = "profile tidewarden_api";

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Plain ASCII ranges, independent of the locale. Bytes from 0x80 up, as in UTF-8 sequences, give
// false, so both escapers percent-encode them.
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Takes an unsigned char because a negative char would index outside kUpperHex. "/" is 0x2F: the
// high half gives "2", the low half "F", so "%2F" is appended.
void AppendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

// Answer envelopes: one member each is read, the rest ignored.
struct zonesEnvelope {
  std::vector<::tidewarden::provider::Zone> Zones;
};
struct organizationsEnvelope {
  std::vector<::tidewarden::provider::Organization> Organizations;
};
struct projectEnvelope {
  // The type is fully qualified because the member has the same name: a plain Project would change
  // its meaning inside the struct. Stays empty when the answer yields no project.
  std::optional<::tidewarden::provider::Project> Project;
};
struct tokensEnvelope {
  std::vector<::tidewarden::provider::TokenMeta> Tokens;
};
struct tokenEnvelope {
  std::optional<::tidewarden::provider::CreatedToken> Token;
};

Status ReadJson(const net::JsonValue& v, zonesEnvelope& out) {
  return net::ReadObject(v, out, net::MakeField("zones", &zonesEnvelope::Zones));
}
Status ReadJson(const net::JsonValue& v, organizationsEnvelope& out) {
  return net::ReadObject(v, out,
                         net::MakeField("organizations", &organizationsEnvelope::Organizations));
}
Status ReadJson(const net::JsonValue& v, projectEnvelope& out) {
  return net::ReadObject(v, out, net::MakeField("project", &projectEnvelope::Project));
}
Status ReadJson(const net::JsonValue& v, tokensEnvelope& out) {
  return net::ReadObject(v, out, net::MakeField("tokens", &tokensEnvelope::Tokens));
}
Status ReadJson(const net::JsonValue& v, tokenEnvelope& out) {
  return net::ReadObject(v, out, net::MakeField("token", &tokenEnvelope::Token));
}

// Holds a reference, so the target must outlive the returned function. The operations pass a local
// envelope, which is sound because doRequest calls the function before it returns and does not
// keep it. After a refusal it is not called at all.
template <class T>
std::function<Status(std::string_view)> Into(T& target) {
  return [&target](std::string_view body) { return net::DecodeJson(body, target); };
}

}  // namespace

// ---- Records.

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

// The one record with a secret. TokenMeta, which ListTokens returns, has no such field, so a
// caller has to keep the secret from CreateToken's answer.
Status ReadJson(const net::JsonValue& v, CreatedToken& out) {
  return net::ReadObject(v, out, net::MakeField("id", &CreatedToken::ID),
                         net::MakeField("type", &CreatedToken::Type),
                         net::MakeField("secret", &CreatedToken::Secret));
}

Status ReadJson(const net::JsonValue& v, tokenResponse& out) {
  return net::ReadObject(v, out, net::MakeField("access_token", &tokenResponse::AccessToken),
                         net::MakeField("expires_in", &tokenResponse::ExpiresIn));
}

// doRequest tolerates a failure here, since a refusal may come with a body that is not JSON.
Status ReadJson(const net::JsonValue& v, errorBody& out) {
  return net::ReadObject(v, out, net::MakeField("error", &errorBody::Error));
}

// ---- Request bodies. JsonObject writes its members in ascending order of their names.

namespace {

// The first four members are always sent, the two flags also when false.
std::string Write(const CreateProjectRequest& r) {
  net::JsonObject body;
  body.Set("name", r.Name);
  body.Set("availability_zone_id", r.AvailabilityZoneID);
  body.Set("immutable_storage", r.ImmutableStorage);
  body.Set("auto_delete_after_retention", r.AutoDeleteAfterRetention);
  // Tests whether the optional holds a value, not whether the text is empty: a held empty string
  // is sent as "".
  if (r.AlertEmail) body.Set("alert_email", *r.AlertEmail);
  if (r.BillingReference) body.Set("billing_reference", *r.BillingReference);
  if (r.RetentionDays) body.Set("retention_days", *r.RetentionDays);
  return body.Write();
}

std::string Write(const UpdateProjectRequest& r) {
  // The return type is spelled out because the two returns have different types, a null pointer
  // and a string, from which a lambda cannot deduce one.
  auto textOrNull = [](const std::optional<std::string>& v) -> net::JsonScalar {
    if (!v) return nullptr;
    return *v;
  };
  net::JsonObject body;
  body.Set("name", r.Name);
  // Null states that the project has no such value; with the member left out, the body would not
  // mention it at all.
  body.Set("alert_email", textOrNull(r.AlertEmail));
  body.Set("billing_reference", textOrNull(r.BillingReference));
  return body.Write();
}

std::string Write(const CreateTokenRequest& r) {
  net::JsonObject body;
  body.Set("type", r.Type);
  body.Set("operating_system", r.OperatingSystem);
  // A limit that holds 0 is sent as 0; only one that holds nothing is left out.
  if (r.UsageCountLimit) body.Set("usage_count_limit", *r.UsageCountLimit);
  if (r.RateLimitPerMinute) body.Set("rate_limit_per_minute", *r.RateLimitPerMinute);
  if (r.RateLimitPerHour) body.Set("rate_limit_per_hour", *r.RateLimitPerHour);
  return body.Write();
}

}  // namespace

// ---- Errors.

// The code is the server's text: it reaches the user's terminal only with its control
// characters escaped.
std::string APIError::Error() const {
  // Status 404 with code "not_found" reads "tidewarden API: HTTP 404 (not_found)".
  return "tidewarden API: HTTP " + std::to_string(Status) + " (" +
         net::EscapeControlCharacters(Code) + ")";
}

// Passes Code on unescaped beside the escaped message, so AsAPIError gives back the server's exact
// text. Code that prints it by itself must escape it again.
base::Error APIError::ToError() const { return base::Error::API(Status, Code, Error()); }

std::optional<APIError> AsAPIError(const base::Error& err) {
  if (err.kind() != base::ErrorKind::kAPI || err.wrapped()) return std::nullopt;
  return APIError{err.status(), err.code()};
}

// A 404 from the token endpoint does not count: token reports it with kind kFailed, so it cannot
// be taken for a missing object.
bool IsNotFound(const base::Error& err) {
  const std::optional<APIError> api = AsAPIError(err);
  return api.has_value() && api->Status == 404;
}

// ---- Escaping.

std::string EscapePathSegment(std::string_view s) {
  // "a/b c" becomes "a%2Fb%20c": the slash is encoded, so an id cannot add a segment to the path.
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        out += ch;
        // Goes on to the next character of the loop, past the alphanumeric test below; the break
        // under default merely leaves the switch.
        continue;
      default:
        break;
    }
    if (IsAlnum(c)) {
      out += ch;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Differs from EscapePathSegment in that "+" must be encoded, because it stands for a space here:
// "a+b c" becomes "a%2Bb+c".
std::string EscapeFormValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// ---- Client.

namespace {
// Every path given to doRequest starts with "/", so a base ending in "/v1/" would otherwise yield
// "/v1//zones". A string of slashes alone becomes empty.
std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

// Fills in the defaults for transport and clock here, so later code uses http_ and now_ without
// checking them. A given transport leaves timeout and env unused. The token URL is kept as given,
// without trimming.
Client::Client(std::string apiBase, std::string tokenURL, std::string apiKey, ClientOptions options)
    : apiBase_(TrimTrailingSlashes(std::move(apiBase))),
      tokenURL_(std::move(tokenURL)),
      apiKey_(std::move(apiKey)),
      http_(options.transport ? std::move(options.transport)
                              : std::make_shared<net::HttpClient>(
                                    options.timeout,
                                    options.env ? options.env : base::Getenv(base::ProcessGetenv))),
      now_(options.now ? std::move(options.now) : MonotonicClock(&std::chrono::steady_clock::now)) {
}

std::shared_ptr<Client> NewClient(std::string apiBase, std::string tokenURL, std::string apiKey) {
  return NewClient(std::move(apiBase), std::move(tokenURL), std::move(apiKey),
                   ClientOptions{.timeout = kProductionTimeout});
}

std::shared_ptr<Client> NewClient(std::string apiBase, std::string tokenURL, std::string apiKey,
                                  ClientOptions options) {
  return std::make_shared<Client>(std::move(apiBase), std::move(tokenURL), std::move(apiKey),
                                  std::move(options));
}

// Serves the cached JWT while it has more than kRefreshMargin left, otherwise exchanges the API
// key for a new one. The cache is written only after the answer has passed every check, so a
// failed exchange leaves it as it was.
Result<std::string> Client::token(std::stop_token ctx) {
  // Held across the exchange, so that concurrent first calls cause one exchange, not several.
  std::lock_guard<std::mutex> lock(mu_);
  // With a lifetime of 3600 s counted from 0, the JWT is reused up to, but not at, 3540 s. The
  // test for empty covers the first call, when jwtUntil_ has no meaning yet.
  if (!jwt_.empty() && now_() < jwtUntil_ - kRefreshMargin) return jwt_;

  // Fields in ascending order of their names.
  std::string form =
      "client_id=" + EscapeFormValue(kClientID) + "&client_secret=" + EscapeFormValue(apiKey_) +
      "&grant_type=" + EscapeFormValue("client_credentials") + "&scope=" + EscapeFormValue(kScope);
  net::HttpRequest request;
  request.method = "POST";
  request.url = tokenURL_;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(form);
  request.max_body_bytes = kTokenBodyLimit;

  Result<net::HttpResponse> response = http_->Do(ctx, request);
  if (!response.ok()) {
    // An invalid request is passed on as it is; other transport errors get a prefix that tells
    // them from failures of the API request itself.
    if (response.error().kind() == base::ErrorKind::kInvalidRequest) return response.error();
    return base::Error::Wrap("token exchange: ", response.error());
  }
  // Exactly 200 is required here, while doRequest accepts the whole range 200..299.
  if (response->status != 200) {
    return base::Error(base::ErrorKind::kFailed, "token exchange failed: HTTP " +
                                                     std::to_string(response->status) +
                                                     " (revoked key? wrong environment?)");
  }
  tokenResponse answer;
  // An empty token counts as a malformed answer; cached, it would look like no token at all. The
  // decoder's own error is dropped, so the message carries nothing from the answer.
  if (!net::DecodeJson(response->body, answer).ok() || answer.AccessToken.empty()) {
    return base::Error(base::ErrorKind::kFailed, "token exchange: unexpected response");
  }

  const std::int64_t lifetime = answer.ExpiresIn <= 0 ? kFallbackLifetimeSeconds : answer.ExpiresIn;
  // Read once, after the exchange, and used for both the room left and the sum below, so that the
  // two agree.
  const auto now = now_();
  // A lifetime beyond the clock's range (centuries) saturates instead of wrapping around.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - now);
  jwt_ = std::move(answer.AccessToken);
  // Only a lifetime shorter than the room left is added to now, so the sum cannot pass the clock's
  // maximum.
  jwtUntil_ = lifetime >= room.count() ? std::chrono::steady_clock::time_point::max()
                                       : now + std::chrono::seconds(lifetime);
  // Copied while mu_ is still held, so the caller's string is unaffected by a later refresh.
  return jwt_;
}

// Gets the JWT first, so a failed exchange means that the API request is never sent. Transport
// errors and refusals are returned unwrapped, which is what lets IsNotFound work on the result of
// an operation.
Status Client::doRequest(std::stop_token ctx, std::string_view method, std::string_view path,
                         const std::string* body, const Target& target, OnStop onStop) {
  Result<std::string> jwt = token(ctx);
  if (!jwt.ok()) return jwt.error();

  net::HttpRequest request;
  request.method = std::string(method);
  request.url = apiBase_ + std::string(path);
  request.headers = {{"Authorization", "Bearer " + *jwt}};
  // A null pointer means no body and then no Content-Type either, as for the GET requests and for
  // CloseProject.
  if (body != nullptr) {
    request.body = *body;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.max_body_bytes = kAPIBodyLimit;
  // Set on this request alone; the one built in token leaves the flag untouched.
  request.finish_once_sent = onStop == OnStop::kFinishOnceSent;

  Result<net::HttpResponse> response = http_->Do(ctx, request);
  if (!response.ok()) return response.error();

  if (response->status < 200 || response->status > 299) {
    // "unknown" stays when the body cannot be decoded or names no error: a 502 with an HTML page
    // reads "HTTP 502 (unknown)".
    APIError refusal{response->status, "unknown"};
    errorBody detail;
    if (net::DecodeJson(response->body, detail).ok() && !detail.Error.empty()) {
      refusal.Code = detail.Error;
    }
    return refusal.ToError();
  }
  // False for the operations that pass nullptr, which makes an empty std::function.
  if (target) {
    Status read = target(response->body);
    if (!read.ok()) {
      // The API had already answered with success, so after this error a creation or change may
      // well have taken effect.
      return base::Error::Wrap("decode " + std::string(method) + " " + std::string(path) + ": ",
                               read.error());
    }
  }
  return base::Ok();
}

// ---- Operations.

Result<std::vector<Zone>> Client::Zones(std::stop_token ctx) {
  zonesEnvelope envelope;
  Status st = doRequest(ctx, "GET", "/zones", nullptr, Into(envelope));
  if (!st.ok()) return st.error();
  // A member of a local is not moved implicitly on return; without std::move the whole vector
  // would be copied. The other operations do the same.
  return std::move(envelope.Zones);
}

Result<std::vector<Organization>> Client::Organizations(std::stop_token ctx) {
  organizationsEnvelope envelope;
  Status st = doRequest(ctx, "GET", "/organizations", nullptr, Into(envelope));
  if (!st.ok()) return st.error();
  return std::move(envelope.Organizations);
}

// Success can still hold no project, when a 2xx answer lacks one, so callers must check the
// optional too. A project the API answers with 404 comes back as an error instead.
Result<std::optional<Project>> Client::GetProject(std::stop_token ctx, std::string_view id) {
  projectEnvelope envelope;
  Status st = doRequest(ctx, "GET", "/projects/" + EscapePathSegment(id), nullptr, Into(envelope));
  if (!st.ok()) return st.error();
  return std::move(envelope.Project);
}

Result<std::optional<Project>> Client::CreateProject(std::stop_token ctx,
                                                     std::string_view organizationID,
                                                     const CreateProjectRequest& body) {
  projectEnvelope envelope;
  // Kept in a named local because doRequest takes a pointer to it, which must stay valid during
  // the call.
  const std::string json = Write(body);
  Status st =
      doRequest(ctx, "POST", "/organizations/" + EscapePathSegment(organizationID) + "/projects",
                &json, Into(envelope), OnStop::kFinishOnceSent);
  if (!st.ok()) return st.error();
  return std::move(envelope.Project);
}

Result<std::optional<Project>> Client::UpdateProject(std::stop_token ctx, std::string_view id,
                                                     const UpdateProjectRequest& body) {
  projectEnvelope envelope;
  const std::string json = Write(body);
  // Keeps the default kCancel: a stop may drop the answer to a change already made, but the caller
  // knows the id and can read the project again.
  Status st = doRequest(ctx, "PATCH", "/projects/" + EscapePathSegment(id), &json, Into(envelope));
  if (!st.ok()) return st.error();
  return std::move(envelope.Project);
}

Status Client::CloseProject(std::stop_token ctx, std::string_view id) {
  return doRequest(ctx, "POST", "/projects/" + EscapePathSegment(id) + "/close", nullptr, nullptr);
}

Result<std::vector<TokenMeta>> Client::ListTokens(std::stop_token ctx, std::string_view projectID) {
  tokensEnvelope envelope;
  Status st = doRequest(ctx, "GET", "/projects/" + EscapePathSegment(projectID) + "/tokens",
                        nullptr, Into(envelope));
  if (!st.ok()) return st.error();
  return std::move(envelope.Tokens);
}

Result<std::optional<CreatedToken>> Client::CreateToken(std::stop_token ctx,
                                                        std::string_view projectID,
                                                        const CreateTokenRequest& body) {
  tokenEnvelope envelope;
  const std::string json = Write(body);
  // Finishes once sent, because the answer carries both the new token's id and its secret.
  Status st = doRequest(ctx, "POST", "/projects/" + EscapePathSegment(projectID) + "/tokens", &json,
                        Into(envelope), OnStop::kFinishOnceSent);
  if (!st.ok()) return st.error();
  return std::move(envelope.Token);
}

Status Client::DeleteToken(std::stop_token ctx, std::string_view projectID,
                           std::string_view tokenID) {
  // Each id is escaped by itself, so the slashes that join the segments stay as they are.
  return doRequest(
      ctx, "DELETE",
      "/projects/" + EscapePathSegment(projectID) + "/tokens/" + EscapePathSegment(tokenID),
      nullptr, nullptr);
}

// ---- Hand-over.

std::shared_ptr<Client> clientFrom(const tfplugin::framework::ProviderData& providerData,
                                   tfplugin::framework::Diagnostics& diags) {
  // Adds no diagnostic; an operation that later runs without a client is reported by
  // requireClient.
  if (!providerData.has_value()) return nullptr;
  // The pointer form of any_cast gives null on a mismatch instead of throwing. It matches the
  // exact type, so the provider must store a std::shared_ptr<Client>, not a raw pointer. The copy
  // returned shares ownership.
  if (const auto* client = std::any_cast<std::shared_ptr<Client>>(&providerData)) {
    return *client;
  }
  diags.AddError("Internal error", "unexpected provider data type " +
                                       tfplugin::framework::ProviderDataTypeName(providerData));
  return nullptr;
}

bool requireClient(const std::shared_ptr<Client>& client, const char* summary,
                   tfplugin::framework::Diagnostics& diags, ClientUse use) {
  // Callers must stop when this function returns false, since client is then null. With kRead the
  // text runs "so there is no API client to read with."
  if (client) return true;
  diags.AddError(summary,
                 std::string("The provider has not been configured, so there is no API "
                             "client to ") +
                     (use == ClientUse::kRead ? "read with" : "call the tidewarden API with") +
                     ". This is a fault in the provider; please report it.");
  return false;
}

}  // namespace tidewarden::provider
