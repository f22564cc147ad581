/*
 * Registers the handlers through which the host controls and observes the plugin, and implements
 * the two shared pieces they rest on. A shutdown call records a reason in the stop signal, which
 * wakes the serving thread and the idle broker streams. The stdio and broker handlers first take a
 * slot keyed by connection id and keep it as a local, so every way out of the handler gives it
 * back.
 */
#include "plugin/services.h"

#include <functional>
#include <string>

#include "plugin.pb.h"
#include "plugin/h2/typed_methods.h"

namespace tfplugin::plugin {
namespace {

h2::GrpcStatus Refused(const char* kind) {
  return {h2::StatusCode::kResourceExhausted,
          std::string("this connection already holds its ") + kind + " stream"};
}

}  // namespace

// A moved-from slot has a null owner and gives nothing back, so each acquired place is counted
// down once. The entry goes when its count reaches zero, which keeps ended connections from piling
// up in the map.
StreamSlots::Slot::~Slot() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->held_.find(peer_);
  if (it != owner_->held_.end() && --it->second == 0) owner_->held_.erase(it);
}

std::optional<StreamSlots::Slot> StreamSlots::Acquire(const std::string& peer) {
  std::lock_guard lock(mu_);
  // Indexing inserts a zero count for a new peer. With a limit of 1, the first call raises 0 to 1
  // and the second finds 1 and is refused.
  int& held = held_[peer];
  if (held >= per_connection_) {
    // Reached with zero only when the limit itself is zero or less; the entry just inserted must
    // not stay behind.
    if (held == 0) held_.erase(peer);
    return std::nullopt;
  }
  ++held;
  return Slot(this, peer);
}

int StreamSlots::Held(const std::string& peer) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(peer);
  return it == held_.end() ? 0 : it->second;
}

void StopSignal::Request(StopReason reason) {
  {
    std::lock_guard lock(mu_);
    if (reason_ != StopReason::kNone) return;
    reason_ = reason;
  }
  // Notifying after the lock is released lets woken waiters take the mutex without blocking on
  // this thread.
  changed_.notify_all();
}

StopReason StopSignal::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

StopReason StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return reason_ != StopReason::kNone; });
  return reason_;
}

bool StopSignal::Wait(std::stop_token until) const {
  std::unique_lock lock(mu_);
  // The result is the predicate's final value, so a stop requested before the token fires still
  // yields true.
  return changed_.wait(lock, until, [&] { return reason_ != StopReason::kNone; });
}

void HostServices::AddTo(h2::MethodTable& methods) {
  h2::AddTypedUnary<::plugin::Empty, ::plugin::Empty>(
      methods, "/plugin.GRPCController/Shutdown",
      [this](h2::ServerCall&, const ::plugin::Empty&, ::plugin::Empty*) {
        stop_->Request(StopReason::kShutdownRequest);
        return h2::GrpcStatus::Ok();
      });

  h2::AddTypedServerStreaming<::plugin::Empty, ::plugin::StdioData>(
      methods, "/plugin.GRPCStdio/StreamStdio",
      [this](h2::ServerCall& call, const ::plugin::Empty&,
             const std::function<bool(const ::plugin::StdioData&)>& write) {
        std::optional<StreamSlots::Slot> slot =
            stdio_slots_.Acquire(std::to_string(call.connection_id()));
        if (!slot) return Refused("stdio");
        // A chunk queued when the host leaves fails to write and ends the stream too.
        StdioChunk chunk;
        // Passing the call's stop token lets a cancelled call leave the wait even when no output
        // arrives.
        while (queue_->Pop(&chunk, call.stop()) == StdioQueue::PopResult::kChunk) {
          ::plugin::StdioData data;
          data.set_channel(chunk.channel == StdioChannel::kStdout ? ::plugin::StdioData::STDOUT
                                                                  : ::plugin::StdioData::STDERR);
          data.set_data(std::move(chunk.data));
          if (!write(data)) break;  // the host is gone
        }
        return h2::GrpcStatus::Ok();
      });

  methods.AddBidiStreaming("/plugin.GRPCBroker/StartStream", [this](h2::ServerCall& call) {
    std::optional<StreamSlots::Slot> slot =
        broker_slots_.Acquire(std::to_string(call.connection_id()));
    if (!slot) return Refused("broker");
    // Which of the two ended the wait does not matter here: both close the stream with OK.
    stop_->Wait(call.stop());
    return h2::GrpcStatus::Ok();
  });

  h2::AddTypedUnary<::plugin::HealthCheckRequest, ::plugin::HealthCheckResponse>(
      methods, "/grpc.health.v1.Health/Check",
      [](h2::ServerCall&, const ::plugin::HealthCheckRequest& request,
         ::plugin::HealthCheckResponse* response) {
        if (!request.service().empty() && request.service() != "plugin") {
          return h2::GrpcStatus{h2::StatusCode::kNotFound, "unknown service"};
        }
        response->set_status(::plugin::HealthCheckResponse::SERVING);
        return h2::GrpcStatus::Ok();
      });
}

}  // namespace tfplugin::plugin
