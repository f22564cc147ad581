// The plugin-host services that run beside the provider: controller, stdio, broker and health.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "plugin/h2/grpc_call.h"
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
  // Blocks until a stop was requested (true) or `until` was (false).
  bool Wait(std::stop_token until) const;

 private:
  mutable std::mutex mu_;                        // guards reason_
  mutable std::condition_variable_any changed_;  // any: Wait(stop_token) waits on a token too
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

  // A place for one more stream of `peer` (a name of the connection), or nullopt when the
  // connection holds all it may. The slots must outlive every Slot.
  std::optional<Slot> Acquire(const std::string& peer);
  // The streams `peer` holds now.
  int Held(const std::string& peer) const;

 private:
  const int per_connection_;
  mutable std::mutex mu_;            // guards held_
  std::map<std::string, int> held_;  // only peers holding at least one
};

// The plugin-host services: plugin.GRPCController (Shutdown only asks the serving thread to
// stop: stopping the server from inside the call would wait for this very call to finish),
// plugin.GRPCStdio (streams the queue's chunks to the host until the queue is closed or the host
// goes away), plugin.GRPCBroker (providers never broker connections; the stream is held idle until
// the host leaves or serving stops, so the host sees a healthy broker) and grpc.health.v1.Health's
// Check ("" and "plugin" are serving). A connection's stdio or broker streams beyond
// kSideStreamsPerConnection are refused at once (RESOURCE_EXHAUSTED) without holding a thread.
// `stop`, `queue` and `methods` must outlive the handlers.
class HostServices {
 public:
  HostServices(StopSignal* stop, StdioQueue* queue) : stop_(stop), queue_(queue) {}
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  void AddTo(h2::MethodTable& methods);

 private:
  StopSignal* stop_;
  StdioQueue* queue_;
  StreamSlots stdio_slots_{kSideStreamsPerConnection};
  StreamSlots broker_slots_{kSideStreamsPerConnection};
};

}  // namespace tfplugin::plugin
