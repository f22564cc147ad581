#include "plugin/services.h"

namespace tfplugin::plugin {
namespace {

// How often idle stream handlers look whether the host has gone away; gRPC's synchronous API
// offers no wake-up for that.
constexpr std::chrono::milliseconds kCancelPoll{100};

}  // namespace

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
  while (!context->IsCancelled() && !stop_->WaitFor(kCancelPoll)) {
  }
  return grpc::Status::OK;
}

}  // namespace tfplugin::plugin
