/*
 * Holds the state a gRPC call shares between its handler and the transport, and wraps handlers of
 * different shapes into one. Read and Write work on queues under mu_ and call Notify after
 * releasing it, so the observer can take up the transport's work. Cancel and Finish settle the
 * call, and whichever comes first decides whether a cancellation is recorded. MethodTable turns
 * unary and server-streaming handlers into the streaming shape, so Find serves them all.
 */
#include "plugin/h2/grpc_call.h"

namespace tfplugin::plugin::h2 {
namespace {

// Output a writer may queue ahead of the flow-control window before Write blocks.
constexpr size_t kOutboundHighWater = 1024 * 1024;

// Takes the one request message and nothing more: the handler must not wait for the end of the
// client's side, which may never come. The session ends the call should a second message follow.
GrpcStatus ReadSingleRequest(ServerCall& call, std::string* request) {
  if (!call.Read(request)) {
    // Read returns false both for a cancelled call and for input closed without a message; this
    // tells them apart.
    if (call.IsCancelled()) return {StatusCode::kCancelled, "call cancelled"};
    return {StatusCode::kInternal, "the request carried no message"};
  }
  return GrpcStatus::Ok();
}

}  // namespace

ServerCall::ServerCall(std::string method, Metadata metadata,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       size_t max_message_bytes, CallObserver* observer)
    : method_(std::move(method)),
      metadata_(std::move(metadata)),
      deadline_(deadline),
      max_message_bytes_(max_message_bytes),
      observer_(observer) {}

void ServerCall::Notify() {
  // shared_from_this needs a call owned by a shared_ptr. With no observer it is not reached, so
  // such a call may live anywhere.
  if (observer_ != nullptr) observer_->CallChanged(shared_from_this());
}

bool ServerCall::Read(std::string* message) {
  bool window_held = false;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !inbound_.empty() || input_closed_ || cancelled_; });
    // Messages queued before the client closed its side are still handed out, while a cancellation
    // discards them.
    if (cancelled_ || inbound_.empty()) return false;
    window_held = window_held_;
    *message = std::move(inbound_.front());
    inbound_.pop_front();
    // The size is taken from *message because the queued string has been moved from.
    inbound_bytes_ -= message->size();
  }
  // The session may be holding back window until the handler catches up.
  if (window_held) Notify();
  return true;
}

bool ServerCall::Write(std::string message) {
  if (message.size() > max_message_bytes_) return false;
  {
    std::unique_lock lock(mu_);
    // The limit is tested before the message is added, so one message may overshoot it. Otherwise
    // a message larger than the limit could not be sent.
    changed_.wait(lock, [&] { return outbound_bytes_ <= kOutboundHighWater || cancelled_; });
    if (cancelled_ || handler_done_) return false;
    outbound_bytes_ += kMessagePrefixBytes + message.size();
    outbound_.push_back(MessagePrefix(message.size()));
    // An empty message is fully described by its prefix, so no empty string is queued.
    if (!message.empty()) outbound_.push_back(std::move(message));
  }
  Notify();
  return true;
}

bool ServerCall::IsCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

CancelReason ServerCall::cancel_reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void ServerCall::OnCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      on_cancel_ = std::move(callback);
      return;
    }
  }
  // Runs without the lock, so the callback may call back into this object.
  if (callback) callback();
}

bool ServerCall::WaitForCancel(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // changed_ also signals queue changes; the predicate keeps those from ending the wait early.
  return changed_.wait_for(lock, timeout, [&] { return cancelled_; });
}

void ServerCall::Cancel(CancelReason reason) {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    // The first reason stays, and a call whose handler has finished can no longer be cancelled.
    if (cancelled_ || handler_done_) return;
    cancelled_ = true;
    reason_ = reason;
    // Moved out under the lock, so it runs at most once and outside the lock. cancelled_ is
    // already set by then, so the callback and the stop callbacks see IsCancelled() as true.
    callback = std::move(on_cancel_);
  }
  changed_.notify_all();
  if (callback) callback();
  stop_source_.request_stop();
}

void ServerCall::Finish(GrpcStatus status) {
  std::shared_ptr<std::atomic<int>> live;
  {
    std::lock_guard lock(mu_);
    handler_done_ = true;
    result_ = std::move(status);
    on_cancel_ = nullptr;
    // Taking the pointer out of the call means a second Finish could not lower the count again.
    live = std::move(live_calls_);
  }
  changed_.notify_all();
  // Lowered before Notify, so the observer finds the count already updated.
  if (live) live->fetch_sub(1);
  Notify();
}

void MethodTable::AddUnary(std::string path, UnaryHandler handler) {
  // Copies the handler for FindUnary before the lambda below takes the original; `path` is
  // likewise moved last.
  unary_[path] = handler;
  one_request_.insert(path);
  handlers_[std::move(path)] = [handler = std::move(handler)](ServerCall& call) -> GrpcStatus {
    std::string response;
    GrpcStatus status;
    {
      std::string request;  // released before the response is queued: one large message at a time
      if (status = ReadSingleRequest(call, &request); !status.ok()) return status;
      status = handler(call, request, &response);
    }
    if (!status.ok()) return status;
    // Checked here because Write returns false for an oversized message too, which would be
    // reported as a cancellation.
    if (response.size() > call.max_message_bytes()) {
      return {StatusCode::kResourceExhausted, "sent message larger than max (" +
                                                  std::to_string(response.size()) + " vs. " +
                                                  std::to_string(call.max_message_bytes()) + ")"};
    }
    if (!call.Write(std::move(response))) return {StatusCode::kCancelled, "call cancelled"};
    return status;
  };
}

void MethodTable::AddServerStreaming(std::string path, ServerStreamingHandler handler) {
  one_request_.insert(path);
  handlers_[std::move(path)] = [handler = std::move(handler)](ServerCall& call) -> GrpcStatus {
    // The handler gets a view of this string, so it must live until the handler returns.
    std::string request;
    if (GrpcStatus status = ReadSingleRequest(call, &request); !status.ok()) return status;
    return handler(call, request);
  };
}

void MethodTable::AddBidiStreaming(std::string path, StreamingHandler handler) {
  // Clears the mark left by an earlier registration of the same path, since this handler may read
  // many messages.
  one_request_.erase(path);
  handlers_[std::move(path)] = std::move(handler);
}

const UnaryHandler* MethodTable::FindUnary(std::string_view path) const {
  auto it = unary_.find(path);
  return it == unary_.end() ? nullptr : &it->second;
}

bool MethodTable::TakesOneRequest(std::string_view path) const {
  return one_request_.find(path) != one_request_.end();
}

const StreamingHandler* MethodTable::Find(std::string_view path) const {
  // Looks up by string_view without building a string. The returned pointer refers to the map's
  // own entry.
  auto it = handlers_.find(path);
  return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace tfplugin::plugin::h2
