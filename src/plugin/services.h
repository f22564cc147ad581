// The plugin-host services that run beside the provider: controller, stdio and broker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "plugin.grpc.pb.h"
#include "plugin/stdio.h"

namespace tfplugin::plugin {

// Why serving ends.
enum class StopReason { kNone, kShutdownRequest, kInterrupt, kHostGone };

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

// How many streams of one kind each connection may hold open: the host opens one stdio and one
// broker stream per connection, and every open stream holds a server thread.
inline constexpr int kSideStreamsPerConnection = 1;

// Counts the open streams of one kind per connection, so that a peer cannot hold a server thread
// per stream without bound. Thread-safe.
class StreamSlots {
 public:
  explicit StreamSlots(int per_connection) : per_connection_(per_connection) {}

  // One stream's place; frees it on destruction.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_), peer_(std::move(other.peer_)) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class StreamSlots;
    Slot(StreamSlots* owner, std::string peer) : owner_(owner), peer_(std::move(peer)) {}
    StreamSlots* owner_;
    std::string peer_;
  };

  // A place for one more stream of `peer` (ServerContext::peer(), which names the connection), or
  // nullopt when the connection holds all it may. The slots must outlive every Slot.
  std::optional<Slot> Acquire(const std::string& peer);
  // The streams `peer` holds now.
  int Held(const std::string& peer) const;

 private:
  const int per_connection_;
  mutable std::mutex mu_;            // guards held_
  std::map<std::string, int> held_;  // only peers holding at least one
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
// host goes away. A connection's streams beyond kSideStreamsPerConnection are refused at once
// (RESOURCE_EXHAUSTED). The queue must outlive the server.
class StdioService final : public ::plugin::GRPCStdio::Service {
 public:
  explicit StdioService(StdioQueue* queue) : queue_(queue) {}
  grpc::Status StreamStdio(grpc::ServerContext* context, const ::plugin::Empty* request,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override;

 private:
  StdioQueue* queue_;
  StreamSlots slots_{kSideStreamsPerConnection};
};

// plugin.GRPCBroker: providers never broker connections; the stream is accepted and held idle
// until the host leaves or serving stops, so the host sees a healthy broker. A connection's
// streams beyond kSideStreamsPerConnection are refused at once (RESOURCE_EXHAUSTED).
class BrokerService final : public ::plugin::GRPCBroker::Service {
 public:
  explicit BrokerService(const StopSignal* stop) : stop_(stop) {}
  grpc::Status StartStream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) override;

 private:
  const StopSignal* stop_;
  StreamSlots slots_{kSideStreamsPerConnection};
};

}  // namespace tfplugin::plugin
