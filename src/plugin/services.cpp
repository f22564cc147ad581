#include "plugin/services.h"

namespace tfplugin::plugin {
namespace {

// How often idle stream handlers look whether the host has gone away; gRPC's synchronous API
// offers no wake-up for that.
constexpr std::chrono::milliseconds kCancelPoll{100};

grpc::Status Refused(const char* kind) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      std::string("this connection already holds its ") + kind + " stream");
}

}  // namespace

StreamSlots::Slot::~Slot() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->held_.find(peer_);
  if (it != owner_->held_.end() && --it->second == 0) owner_->held_.erase(it);
}

std::optional<StreamSlots::Slot> StreamSlots::Acquire(const std::string& peer) {
  std::lock_guard lock(mu_);
  int& held = held_[peer];
  if (held >= per_connection_) {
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

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return reason_ != StopReason::kNone; });
}

grpc::Status ControllerService::Shutdown(grpc::ServerContext*, const ::plugin::Empty*,
                                         ::plugin::Empty*) {
  stop_->Request(StopReason::kShutdownRequest);
  return grpc::Status::OK;
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* context, const ::plugin::Empty*,
                                       grpc::ServerWriter<::plugin::StdioData>* writer) {
  std::optional<StreamSlots::Slot> slot = slots_.Acquire(context->peer());
  if (!slot) return Refused("stdio");
  StdioChunk chunk;
  while (!context->IsCancelled()) {
    switch (queue_->Pop(&chunk, kCancelPoll)) {
      case StdioQueue::PopResult::kClosed:
        return grpc::Status::OK;
      case StdioQueue::PopResult::kTimeout:
        continue;
      case StdioQueue::PopResult::kChunk: {
        ::plugin::StdioData data;
        data.set_channel(chunk.channel == StdioChannel::kStdout ? ::plugin::StdioData::STDOUT
                                                                : ::plugin::StdioData::STDERR);
        data.set_data(std::move(chunk.data));
        if (!writer->Write(data)) return grpc::Status::OK;  // the host is gone
        break;
      }
    }
  }
  return grpc::Status::OK;
}

grpc::Status BrokerService::StartStream(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>*) {
  std::optional<StreamSlots::Slot> slot = slots_.Acquire(context->peer());
  if (!slot) return Refused("broker");
  while (!context->IsCancelled() && !stop_->WaitFor(kCancelPoll)) {
  }
  return grpc::Status::OK;
}

}  // namespace tfplugin::plugin
