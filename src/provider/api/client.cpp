/*
 * Talks to the management API over HTTP and turns each answer into typed records or an Error. An
 * operation builds an escaped path and, where needed, a JSON body, then calls doRequest, which
 * first obtains a JWT from token(), sends the request through http_ and passes a 2xx body to the
 * reader made by Into. The JWT cache is the only state that changes after construction, and
 * token() alone touches it, under mu_. The error helpers at the top depend on the kinds and
 * message texts produced further down, so the two must change together.
 */
#include "provider/api/client.h"

#include <string_view>
#include <utility>

#include "net/http.h"
#include "net/json.h"
#include "provider/api/escape.h"
#include "provider/api/wire.h"

namespace tidewarden::provider::api {
namespace base = tfplugin::base;
namespace net = tfplugin::net;

namespace {

constexpr std::size_t kTokenBodyLimit = 1u << 20;  // 1 MiB
constexpr std::size_t kAPIBodyLimit = 4u << 20;    // 4 MiB
// A cached JWT counts as expired this long before its real end, so that it does not run out while
// a request is on its way.
constexpr std::chrono::seconds kRefreshMargin{60};
constexpr std::int64_t kFallbackLifetimeSeconds = 300;
constexpr std::chrono::milliseconds kProductionTimeout{30000};

// The identity provider's client registered for service-account keys.
constexpr char kClientID[] = "zckoqntjdm-bex";
// Two scopes separated by a space, which EscapeFormValue sends as "profile+tidewarden_api".
constexpr char kScope[] = "profile tidewarden_api";

// The returned function keeps a reference to `target`, so the target must outlive it. The
// operations meet this by passing a local envelope that doRequest fills before it returns.
template <class T>
std::function<Status(std::string_view)> Into(T& target) {
  return [&target](std::string_view body) { return net::DecodeJson(body, target); };
}

}  // namespace

// ---- Errors.

// The code is the server's text: it reaches the user's terminal only with its control
// characters escaped.
std::string APIError::Error() const {
  return "tidewarden API: HTTP " + std::to_string(Status) + " (" +
         net::EscapeControlCharacters(Code) + ")";
}

// The Error keeps the raw code beside the escaped message, so AsAPIError gives back the code
// exactly as the server sent it.
base::Error APIError::ToError() const { return base::Error::API(Status, Code, Error()); }

std::optional<APIError> AsAPIError(const base::Error& err) {
  if (err.kind() != base::ErrorKind::kAPI || err.wrapped()) return std::nullopt;
  return APIError{err.status(), err.code()};
}

bool IsNotFound(const base::Error& err) {
  const std::optional<APIError> api = AsAPIError(err);
  return api.has_value() && api->Status == 404;
}

// Judges by message text first and by kind second. Errors from token() start with "token
// exchange", except kInvalidRequest, which is passed on unwrapped and ends in the default branch;
// both give false.
bool MayHaveBeenCarriedOut(const base::Error& err) {
  const std::string& m = err.message();
  if (m.starts_with("token exchange")) return false;
  switch (err.kind()) {
    case base::ErrorKind::kTimeout:
    case base::ErrorKind::kJSON:
      return true;
    case base::ErrorKind::kTransport:
      // The transport's reason follows "METHOD URL: "; these name a step before the request.
      for (std::string_view before :
           {": dial tcp", ": proxyconnect tcp", ": x509: ", "invalid header field"}) {
        // These texts must follow the transport's wording. A transport failure that matches none
        // of them counts as possibly carried out.
        if (m.find(before) != std::string::npos) return false;
      }
      return true;
    default:
      return false;
  }
}

// ---- Client.

namespace {
// The paths given to doRequest start with "/", so a base of "host/api//" becomes "host/api" and
// the request goes to "host/api/zones".
std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

// Empty settings are replaced here, so later code calls http_ and now_ without checking them. The
// real HTTP client is built only when no transport was handed in.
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

// Returns a copy of the JWT, so the caller can use it after the lock is released while another
// thread replaces the cached one.
Result<std::string> Client::token(std::stop_token stop) {
  // Held across the exchange, so that concurrent first calls cause one exchange, not several.
  std::lock_guard<std::mutex> lock(mu_);
  // With a lifetime of 3600 s the JWT is reused until 3540 s after it arrived, and with the
  // fallback of 300 s until 240 s. A lifetime of 60 s or less is never reused, so each call makes
  // an exchange.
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

  Result<net::HttpResponse> response = http_->Do(stop, request);
  if (!response.ok()) {
    if (response.error().kind() == base::ErrorKind::kInvalidRequest) return response.error();
    return base::Error::Wrap("token exchange: ", response.error());
  }
  // Only 200 will do here, while doRequest accepts all of 200..299.
  if (response->status != 200) {
    return base::Error(base::ErrorKind::kFailed, "token exchange failed: HTTP " +
                                                     std::to_string(response->status) +
                                                     " (revoked key? wrong environment?)");
  }
  tokenResponse answer;
  // An empty access token is refused because an empty jwt_ means that nothing is cached.
  if (!net::DecodeJson(response->body, answer).ok() || answer.AccessToken.empty()) {
    return base::Error(base::ErrorKind::kFailed, "token exchange: unexpected response");
  }

  // A zero or negative lifetime is replaced by 300 s.
  const std::int64_t lifetime = answer.ExpiresIn <= 0 ? kFallbackLifetimeSeconds : answer.ExpiresIn;
  // Read after the exchange, so the lifetime counts from the arrival of the answer.
  const auto now = now_();
  // A lifetime beyond the clock's range (centuries) saturates instead of wrapping around.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - now);
  // The cache changes only once everything above has succeeded. A failed exchange leaves it as it
  // was, and the next call tries again.
  jwt_ = std::move(answer.AccessToken);
  jwtUntil_ = lifetime >= room.count() ? std::chrono::steady_clock::time_point::max()
                                       : now + std::chrono::seconds(lifetime);
  return jwt_;
}

// Makes a single attempt: a failure of the exchange, the transport, the status or the decoding
// ends the call with that error.
Status Client::doRequest(std::stop_token stop, std::string_view method, std::string_view path,
                         const std::string* body, const Target& target, OnStop onStop) {
  Result<std::string> jwt = token(stop);
  if (!jwt.ok()) return jwt.error();

  net::HttpRequest request;
  request.method = std::string(method);
  request.url = apiBase_ + std::string(path);
  request.headers = {{"Authorization", "Bearer " + *jwt}};
  // Without a body there is no Content-Type header either, as in the POST that CloseProject sends.
  if (body != nullptr) {
    request.body = *body;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.max_body_bytes = kAPIBodyLimit;
  request.finish_once_sent = onStop == OnStop::kFinishOnceSent;

  Result<net::HttpResponse> response = http_->Do(stop, request);
  if (!response.ok()) return response.error();

  if (response->status < 200 || response->status > 299) {
    // "unknown" stands when the body is not readable JSON or names no error. A 502 with an HTML
    // page reads "tidewarden API: HTTP 502 (unknown)".
    APIError refusal{response->status, "unknown"};
    errorBody detail;
    if (net::DecodeJson(response->body, detail).ok() && !detail.Error.empty()) {
      refusal.Code = detail.Error;
    }
    // Must stay unwrapped, because AsAPIError, and with it IsNotFound, rejects wrapped errors.
    return refusal.ToError();
  }
  // Callers that pass nullptr have an empty target, so even a 2xx answer with an empty body is a
  // success for them.
  if (target) {
    Status read = target(response->body);
    if (!read.ok()) {
      return base::Error::Wrap("decode " + std::string(method) + " " + std::string(path) + ": ",
                               read.error());
    }
  }
  return base::Ok();
}

// ---- Operations.

Result<std::vector<Zone>> Client::Zones(std::stop_token stop) {
  zonesEnvelope envelope;
  Status st = doRequest(stop, "GET", "/zones", nullptr, Into(envelope));
  if (!st.ok()) return st.error();
  return std::move(envelope.Zones);
}

Result<std::vector<Organization>> Client::Organizations(std::stop_token stop) {
  organizationsEnvelope envelope;
  Status st = doRequest(stop, "GET", "/organizations", nullptr, Into(envelope));
  if (!st.ok()) return st.error();
  return std::move(envelope.Organizations);
}

// Success does not promise a project: the optional comes straight from the envelope, so callers
// check both the Result and the optional inside it.
Result<std::optional<Project>> Client::GetProject(std::stop_token stop, std::string_view id) {
  projectEnvelope envelope;
  Status st = doRequest(stop, "GET", "/projects/" + EscapePathSegment(id), nullptr, Into(envelope));
  if (!st.ok()) return st.error();
  return std::move(envelope.Project);
}

Result<std::optional<Project>> Client::CreateProject(std::stop_token stop,
                                                     std::string_view organizationID,
                                                     const CreateProjectRequest& body) {
  projectEnvelope envelope;
  // Kept in a local because doRequest takes a pointer to the text, which must stay valid until the
  // call returns.
  const std::string json = WriteJson(body);
  Status st =
      doRequest(stop, "POST", "/organizations/" + EscapePathSegment(organizationID) + "/projects",
                &json, Into(envelope), OnStop::kFinishOnceSent);
  if (!st.ok()) return st.error();
  return std::move(envelope.Project);
}

// Sends all three members whatever has changed. The caller must fill in the unchanged ones too,
// since an unset optional goes out as null.
Result<std::optional<Project>> Client::UpdateProject(std::stop_token stop, std::string_view id,
                                                     const UpdateProjectRequest& body) {
  projectEnvelope envelope;
  const std::string json = WriteJson(body);
  Status st = doRequest(stop, "PATCH", "/projects/" + EscapePathSegment(id), &json, Into(envelope));
  if (!st.ok()) return st.error();
  return std::move(envelope.Project);
}

Status Client::CloseProject(std::stop_token stop, std::string_view id) {
  return doRequest(stop, "POST", "/projects/" + EscapePathSegment(id) + "/close", nullptr, nullptr);
}

Result<std::vector<TokenMeta>> Client::ListTokens(std::stop_token stop,
                                                  std::string_view projectID) {
  tokensEnvelope envelope;
  Status st = doRequest(stop, "GET", "/projects/" + EscapePathSegment(projectID) + "/tokens",
                        nullptr, Into(envelope));
  if (!st.ok()) return st.error();
  return std::move(envelope.Tokens);
}

// The only operation whose result carries a secret. TokenMeta, which ListTokens returns, has no
// such member, so a secret lost here cannot be read again through this client.
Result<std::optional<CreatedToken>> Client::CreateToken(std::stop_token stop,
                                                        std::string_view projectID,
                                                        const CreateTokenRequest& body) {
  tokenEnvelope envelope;
  const std::string json = WriteJson(body);
  Status st = doRequest(stop, "POST", "/projects/" + EscapePathSegment(projectID) + "/tokens",
                        &json, Into(envelope), OnStop::kFinishOnceSent);
  if (!st.ok()) return st.error();
  return std::move(envelope.Token);
}

// Each ID is escaped on its own, so a "/" inside one becomes %2F and cannot add a path segment.
Status Client::DeleteToken(std::stop_token stop, std::string_view projectID,
                           std::string_view tokenID) {
  return doRequest(
      stop, "DELETE",
      "/projects/" + EscapePathSegment(projectID) + "/tokens/" + EscapePathSegment(tokenID),
      nullptr, nullptr);
}

}  // namespace tidewarden::provider::api
