// The plugin-host services that run beside the provider: controller, stdio and broker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "plugin.grpc.pb.h"
#include "plugin/stdio.h"

namespace tfplugin::plugin {

// Why serving ends.
enum class StopReason { kNone, kShutdownRequest, kInterrupt };

// One request to stop serving, awaited by the serving thread and watched by long-lived stream
// handlers. The first request wins. Thread-safe.
class StopSignal {
 public:
  void Request(StopReason reason);
  StopReason reason() const;
  // Blocks until a stop was requested and returns its reason.
  StopReason Wait() const;
  // Waits up to `timeout`; true once a stop was requested.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;  // guards reason_
  mutable std::condition_variable changed_;
  StopReason reason_ = StopReason::kNone;
};

// plugin.GRPCController: Shutdown only asks the serving thread to stop. Stopping the server from
// inside the call would wait for this very call to finish.
class ControllerService final : public ::plugin::GRPCController::Service {
 public:
  explicit ControllerService(StopSignal* stop) : stop_(stop) {}
  grpc::Status Shutdown(grpc::ServerContext* context, const ::plugin::Empty* request,
                        ::plugin::Empty* response) override;

 private:
  StopSignal* stop_;
};

// plugin.GRPCStdio: streams the queue's chunks to the host until the queue is closed or the
// host goes away. The queue must outlive the server.
class StdioService final : public ::plugin::GRPCStdio::Service {
 public:
  explicit StdioService(StdioQueue* queue) : queue_(queue) {}
  grpc::Status StreamStdio(grpc::ServerContext* context, const ::plugin::Empty* request,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override;

 private:
  StdioQueue* queue_;
};

// plugin.GRPCBroker: providers never broker connections; the stream is accepted and held idle
// until the host leaves or serving stops, so the host sees a healthy broker.
class BrokerService final : public ::plugin::GRPCBroker::Service {
 public:
  explicit BrokerService(const StopSignal* stop) : stop_(stop) {}
  grpc::Status StartStream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) override;

 private:
  const StopSignal* stop_;
};

}  // namespace tfplugin::plugin
