// A method table served over plaintext HTTP/2 on a loopback port, with a gRPC C++ channel to it:
// in-process tests reach the provider through the same transport and the same kind of client
// as Terraform does, minus TLS.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>

#include "plugin/h2/h2_server.h"

namespace twtest {

class LocalServer {
 public:
  // Adds the methods to serve; nullptr on failure (the test's assertion reports it).
  static std::unique_ptr<LocalServer> Start(
      const std::function<void(tfplugin::plugin::h2::MethodTable&)>& add_methods);

  // One channel per server, so a test's calls share one connection as Terraform's do.
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  int port() const { return server_->port(); }
  // Ends serving: calls in progress get `grace`, then are cancelled.
  void Shutdown(std::chrono::milliseconds grace) { server_->Shutdown(grace); }

 private:
  std::unique_ptr<tfplugin::plugin::h2::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace twtest
