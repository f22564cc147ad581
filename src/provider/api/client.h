// The tidewarden management API client: token exchange with its JWT cache, authenticated JSON
// requests and the nine typed operations. Depends on src/net and src/base only, so it is built,
// tested and fuzzed without the framework; the hand-over of the one Client to the resources and
// data sources is provider/client_handover.h. The wire format (JSON, HTTP) stays inside
// client.cpp and wire.cpp.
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
#include "provider/api/records.h"

namespace tfplugin::net {
class HttpTransport;
}  // namespace tfplugin::net

namespace tidewarden::provider::api {

using tfplugin::base::Error;
using tfplugin::base::Result;
using tfplugin::base::Status;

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

// Whether a failed create may still have been carried out: its request may have reached the API
// before the connection was lost or the time-out ran out, or the API answered 2xx with a body
// that could not be read. False for a refusal, a failed token exchange, a cancellation, and a
// connection that was never made (dial, proxy tunnel, certificate), all of which come before
// the request goes out.
bool MayHaveBeenCarriedOut(const tfplugin::base::Error& err);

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
  Result<std::vector<Zone>> Zones(std::stop_token stop);
  Result<std::vector<Organization>> Organizations(std::stop_token stop);
  Result<std::optional<Project>> GetProject(std::stop_token stop, std::string_view id);
  Result<std::optional<Project>> CreateProject(std::stop_token stop,
                                               std::string_view organizationID,
                                               const CreateProjectRequest& body);
  Result<std::optional<Project>> UpdateProject(std::stop_token stop, std::string_view id,
                                               const UpdateProjectRequest& body);
  Status CloseProject(std::stop_token stop, std::string_view id);
  Result<std::vector<TokenMeta>> ListTokens(std::stop_token stop, std::string_view projectID);
  Result<std::optional<CreatedToken>> CreateToken(std::stop_token stop, std::string_view projectID,
                                                  const CreateTokenRequest& body);
  Status DeleteToken(std::stop_token stop, std::string_view projectID, std::string_view tokenID);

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
  Status doRequest(std::stop_token stop, std::string_view method, std::string_view path,
                   const std::string* body, const Target& target, OnStop onStop = OnStop::kCancel);

  // A JWT from the cache or from a new exchange at the token endpoint. Holds `mu_` throughout.
  Result<std::string> token(std::stop_token stop);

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

}  // namespace tidewarden::provider::api
