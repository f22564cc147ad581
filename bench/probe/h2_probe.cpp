// A minimal plugin-like server on the nghttp2 transport, for start-cost measurements: makes the
// one-time identity, trusts PLUGIN_CLIENT_CERT (plaintext without it), listens on loopback,
// prints a handshake-shaped line, serves an echo and GRPCController/Shutdown, and exits after
// Shutdown. Links nothing of gRPC or protobuf.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/base64.h"
#include "plugin/h2/h2_server.h"
#include "plugin/tls.h"

namespace h2 = tfplugin::plugin::h2;

int main() {
  std::mutex mu;
  std::condition_variable stopped;
  bool stop = false;

  h2::MethodTable methods;
  methods.AddUnary("/bench.Echo/Echo",
                   [](h2::ServerCall&, std::string_view request, std::string* response) {
                     *response = request;
                     return h2::GrpcStatus::Ok();
                   });
  // google.protobuf.Empty in and out: both are zero bytes on the wire.
  methods.AddUnary("/plugin.GRPCController/Shutdown",
                   [&](h2::ServerCall&, std::string_view, std::string*) {
                     std::lock_guard lock(mu);
                     stop = true;
                     stopped.notify_all();
                     return h2::GrpcStatus::Ok();
                   });

  h2::ServerOptions options;
  std::string certificate;
  if (const char* client_cert = std::getenv("PLUGIN_CLIENT_CERT")) {
    auto identity = tfplugin::plugin::GenerateServerIdentity(std::chrono::system_clock::now());
    if (!identity.ok()) {
      std::fprintf(stderr, "%s\n", identity.error().message().c_str());
      return 1;
    }
    options.tls.emplace();
    options.tls->certificate_pem = identity.value().certificate_pem;
    options.tls->private_key = identity.value().private_key;
    options.tls->client_ca_pem = client_cert;
    certificate = tfplugin::base::EncodeBase64(identity.value().certificate_der, false);
  }
  auto server = h2::Server::Start(std::move(methods), options);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("1|6|tcp|127.0.0.1:%d|grpc|%s\n", server.value()->port(), certificate.c_str());
  std::fflush(stdout);

  std::unique_lock lock(mu);
  stopped.wait(lock, [&] { return stop; });
  lock.unlock();
  server.value()->Shutdown(std::chrono::milliseconds(200));
  return 0;
}
