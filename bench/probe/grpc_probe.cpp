// The same server as h2_probe on gRPC C++, built the way the provider builds its server today
// (sync services, the health service, 256 MiB message limits), for comparison.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/base64.h"
#include "plugin.grpc.pb.h"
#include "plugin/tls.h"

namespace {

// Shared by the Shutdown handler, which runs on a gRPC thread, and main. mu guards stop; because
// the flag is kept, a Shutdown that arrives before main starts to wait is not lost.
std::mutex mu;
std::condition_variable stopped;
bool stop = false;

// Only records the request. Stopping the server from here would make it wait for this very call,
// so main does that.
class Controller final : public ::plugin::GRPCController::Service {
  grpc::Status Shutdown(grpc::ServerContext*, const ::plugin::Empty*, ::plugin::Empty*) override {
    std::lock_guard lock(mu);
    stop = true;
    stopped.notify_all();
    return grpc::Status::OK;
  }
};

// Echoes one message back, for every method no other service claims.
class Echo final : public grpc::CallbackGenericService {
  // Each call gets a reactor of its own, which owns itself until OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      // Reads one message and sends it back together with the final status. The buffer is a member
      // because it must outlive both asynchronous operations.
      Reactor() { StartRead(&message_); }
      void OnReadDone(bool ok) override {
        // ok is false when the client closed its side without sending a message.
        if (!ok) return Finish(grpc::Status(grpc::INTERNAL, "no request"));
        StartWriteAndFinish(&message_, grpc::WriteOptions(), grpc::Status::OK);
      }
      // The last callback gRPC delivers for a call, so nothing uses the reactor afterwards.
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer message_;
    };
    return new Reactor;
  }
};

}  // namespace

int main() {
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  std::string certificate;
  if (const char* client_cert = std::getenv("PLUGIN_CLIENT_CERT")) {
    auto identity = tfplugin::plugin::GenerateServerIdentity(std::chrono::system_clock::now());
    if (!identity.ok()) {
      std::fprintf(stderr, "%s\n", identity.error().message().c_str());
      return 1;
    }
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // The client's certificate is its own root here, so a client that cannot present one chaining
    // to it fails the handshake.
    tls.pem_root_certs = client_cert;
    tls.pem_key_cert_pairs.push_back(
        {identity.value().PrivateKeyPem().value(), identity.value().certificate_pem});
    credentials = grpc::SslServerCredentials(tls);
    certificate = tfplugin::base::EncodeBase64(identity.value().certificate_der, false);
  }
  // Has to come before BuildAndStart, which reads this setting when it creates the server.
  grpc::EnableDefaultHealthCheckService(true);
  Controller controller;
  Echo echo;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the kernel choose. The number is stored in port during BuildAndStart and stays 0
  // if binding fails, hence the check below.
  builder.AddListeningPort("127.0.0.1:0", credentials, &port);
  builder.RegisterService(&controller);
  builder.RegisterCallbackGenericService(&echo);
  builder.SetMaxReceiveMessageSize(256 * 1024 * 1024);
  builder.SetMaxSendMessageSize(256 * 1024 * 1024);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::printf("1|6|tcp|127.0.0.1:%d|grpc|%s\n", port, certificate.c_str());
  // stdout is buffered when it is a pipe, and the parent is waiting for this line.
  std::fflush(stdout);

  std::unique_lock lock(mu);
  stopped.wait(lock, [] { return stop; });
  // A second Shutdown call may still need mu while the server drains.
  lock.unlock();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  // Tearing down gRPC's globals after a callback service sometimes hangs; this probe measures
  // the start, so it leaves without them.
  std::fflush(stderr);
  std::_Exit(0);
}
