// The tidewarden API emulator on a real socket: the management API under /api/v1 and the token
// endpoint at /application/o/token/, served by HttpServer on its own threads. Tests embed it; the
// tidewarden-sandbox program runs it standalone.
//
//   Emulator sandbox;                          // default seed, key "sandbox-key", 300 s JWTs
//   ASSERT_TRUE(sandbox.Start());
//   provider config: api_url = sandbox.api_url(), token_url = sandbox.token_url()
//   sandbox.AddFault("GET", "/api/v1/zones", Fault::WithStatus(503).Times(1));
//   sandbox.store().SetProjectStatus(id, "closed");   // behind the provider's back
//   sandbox.requests("POST", "/api/v1/organizations/" + org + "/projects");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/api.h"
#include "sandbox/auth.h"
#include "sandbox/clock.h"
#include "sandbox/http_server.h"
#include "sandbox/store.h"

namespace tidewarden::sandbox {

inline constexpr std::string_view kControlPath = "/_sandbox";

struct EmulatorOptions {
  std::string listen = "127.0.0.1";  // loopback unless asked otherwise
  int port = 0;                      // 0: any free port
  std::optional<TlsConfig> tls;      // serve HTTPS with this certificate
  Seed seed = DefaultSeed();
  std::vector<std::string> api_keys = {std::string(kDefaultApiKey)};
  std::chrono::seconds jwt_lifetime = kDefaultJwtLifetime;
  std::size_t threads = 32;      // connections served at once; more wait for a free one
  bool control = false;          // serve the control endpoints under /_sandbox/
  const Clock* clock = nullptr;  // nullptr: the system clock; must outlive the emulator
};

// Thread-safe once started: state, faults and the log may be changed and read from the test's
// thread while the server's threads serve. The destructor stops the server.
class Emulator {
 public:
  explicit Emulator(EmulatorOptions options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Binds and starts serving. False (with the reason in *error) if it cannot listen.
  bool Start(std::string* error = nullptr);
  // Closes connections and joins the server's threads. Idempotent.
  void Stop();

  int port() const { return server_.port(); }
  std::string base_url() const { return server_.base_url(); }  // "http://127.0.0.1:PORT"
  std::string api_url() const;                                 // base_url() + "/api/v1"
  std::string token_url() const;  // base_url() + "/application/o/token/"

  // The parts, for anything the helpers below do not cover. They live as long as the emulator.
  Store& store() { return store_; }
  Auth& auth() { return auth_; }
  HttpServer& server() { return server_; }

  // Faults, matched against the raw (still escaped) path by an ECMAScript regex that must match
  // the whole path; LiteralPath() makes a pattern that matches one path exactly.
  void AddFault(std::string method, std::string path_pattern, Fault fault);
  void ClearFaults();
  static std::string LiteralPath(std::string_view path);

  // Requests to the API and the token endpoint, oldest first; control requests are left out.
  std::vector<ServerRequest> requests() const;
  // Those for one method and exact raw path, e.g. ("DELETE", "/api/v1/projects/p/tokens/t").
  std::vector<ServerRequest> requests(std::string_view method, std::string_view path) const;
  void ClearRequests();

  // A valid bearer JWT for calling the API by hand (counts as an issued token).
  std::string IssueJwt();

  // Creates an active project directly in the store (no request is logged), in
  // AnyOrganizationId() and AnyActiveZoneId(); for tests that need one to exist already.
  Project NewProject(const std::string& name);

  // The first organization and the first active zone of the seed, for tests that need any.
  std::string AnyOrganizationId() const;
  std::string AnyActiveZoneId() const;

 private:
  ServerReply Control(const ServerRequest& request);
  ServerReply ControlRoutes(const ServerRequest& request);
  // POST /_sandbox/projects: a project made as if in the portal, for trying an import.
  ServerReply CreateProjectOutside(const ServerRequest& request);

  EmulatorOptions options_;
  const Clock& clock_;
  Store store_;
  Auth auth_;
  Api api_;
  HttpServer server_;
};

}  // namespace tidewarden::sandbox
