// Measures the API client against a loopback TLS server: TCP connections and TLS handshakes for
// 100 sequential API calls, the time those calls take, and how soon a cancelled request ends.
#include <chrono>
#include <cstdio>
#include <future>
#include <stop_token>

#include "provider/api/client.h"
#include "sandbox/http_server.h"
#include "support/http_env.h"
#include "support/test_ca.h"

using namespace std::chrono_literals;
using tidewarden::sandbox::HttpServer;
using tidewarden::sandbox::HttpServerOptions;
using tidewarden::sandbox::ServerReply;
using tidewarden::sandbox::ServerRequest;
using tidewarden::sandbox::TlsConfig;

int main() {
  std::string error;
  auto ca = twtest::TestCA::Create(&error);
  if (!ca) {
    std::fprintf(stderr, "test CA: %s\n", error.c_str());
    return 1;
  }
  // Set before the client is created, so the throwaway CA is already in the environment when the
  // first TLS connection is opened.
  twtest::ScopedEnv trust("SSL_CERT_FILE", ca->ca_cert_file());
  HttpServer server(
      HttpServerOptions{.tls = TlsConfig{ca->server_cert_file(), ca->server_key_file()}});
  if (!server.Start(&error)) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    return 1;
  }
  server.Route("POST", "/token/", [](const ServerRequest&) {
    return ServerReply::Json(200, R"({"access_token":"jwt","expires_in":3600})");
  });
  server.Route("GET", "/api/zones", [](const ServerRequest&) {
    return ServerReply::Json(200, R"({"zones":[{"id":"z1","name":"eu-1","status":"active"}]})");
  });
  // The two promises let main and the handler wait for each other: arrived reports that the
  // request is inside the handler, and release holds back its reply. A promise can be set once,
  // and a second set_value throws, so this route can serve a single request per run.
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  server.Route("GET", "/api/organizations", [&arrived, released](const ServerRequest&) {
    arrived.set_value();
    released.wait();
    return ServerReply::Json(200, "{}");
  });

  {
    // The inner block destroys the client before the server it talks to.
    auto client = tidewarden::provider::api::NewClient(server.base_url() + "/api",
                                                       server.base_url() + "/token/", "key");
    constexpr int kCalls = 100;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // Connection set-up done during the first call falls inside the timed span: 50 ms of it
      // would add 0.5 ms to the printed per-call figure.
      if (!client->Zones({}).ok()) {
        std::fprintf(stderr, "call %d failed\n", i);
        return 1;
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf(
        "%d sequential API calls (plus one token exchange): %ld TCP connections, "
        "%ld TLS handshakes (%ld resumed), %.2f ms per call\n",
        kCalls, server.connections_accepted(), server.tls_handshakes(), server.tls_resumptions(),
        std::chrono::duration<double, std::milli>(took).count() / kCalls);

    std::stop_source stop;
    // Needs a thread of its own: a deferred call would start only at call.get(), and the wait for
    // arrived below would never end.
    auto call =
        std::async(std::launch::async, [&] { return client->Organizations(stop.get_token()); });
    // Makes sure the stop hits a request the server is already handling, not one still to be sent.
    arrived.get_future().wait();
    const auto cancel_at = std::chrono::steady_clock::now();
    stop.request_stop();
    auto result = call.get();
    const auto ended = std::chrono::steady_clock::now() - cancel_at;
    // Released only after the clock is read, so a reply from the handler cannot be what ended the
    // call.
    release.set_value();
    std::printf("cancelled request ended after %.2f ms (%s)\n",
                std::chrono::duration<double, std::milli>(ended).count(),
                result.ok() ? "succeeded?" : result.error().message().c_str());
  }
  return 0;
}
