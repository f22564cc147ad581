/*
 * Fills a method table through the caller's callback, serves it, and only then dials, because the
 * channel's address needs the port the running server reports.
 */
#include "support/local_server.h"

#include <string>

namespace twtest {

std::unique_ptr<LocalServer> LocalServer::Start(
    const std::function<void(tfplugin::plugin::h2::MethodTable&)>& add_methods) {
  tfplugin::plugin::h2::MethodTable methods;
  add_methods(methods);
  auto server = tfplugin::plugin::h2::Server::Start(std::move(methods), {});
  if (!server.ok()) return nullptr;
  auto local = std::unique_ptr<LocalServer>(new LocalServer());
  local->server_ = std::move(server).value();
  grpc::ChannelArguments args;
  // -1 lifts gRPC's message size limit, whose receive default is 4 MB, so large test messages
  // pass.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // A connection of this server's own, not one shared through gRPC's subchannel pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  local->channel_ = grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(local->server_->port()), grpc::InsecureChannelCredentials(),
      args);
  return local;
}

}  // namespace twtest
