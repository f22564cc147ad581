// One gRPC call as its handler sees it, the handler shapes the plugin protocol uses (unary,
// server streaming, bidirectional streaming) and the table that routes method paths to them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/h2/grpc_wire.h"

namespace tfplugin::plugin::h2 {

class ServerCall;
class Server;
class Session;

// Why a call was cancelled before its handler finished it.
enum class CancelReason {
  kNone,
  kPeerCancelled,     // the client reset the stream (RST_STREAM)
  kConnectionClosed,  // the connection ended or failed
  kDeadlineExceeded,  // grpc-timeout passed
  kInvalidInput,      // the request broke the wire format; the client got the error status
  kServerShutdown,    // the server stopped serving
};

// Receives calls whose transport side has work to do (bytes to send, window to return, an end
// to announce). Implemented by the server's I/O loop; must outlive every call it observes.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // Thread-safe; called from handler threads.
  virtual void CallChanged(std::shared_ptr<ServerCall> call) = 0;
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

// One call, shared by its handler's thread and the connection's I/O thread. The handler side is
// thread-safe; the handler must not keep the reference after it returns.
class ServerCall : public std::enable_shared_from_this<ServerCall> {
 public:
  ServerCall(std::string method, Metadata metadata,
             std::optional<std::chrono::steady_clock::time_point> deadline,
             size_t max_message_bytes, CallObserver* observer);
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // The method path, e.g. "/tfplugin6.Provider/PlanResourceChange".
  const std::string& method() const { return method_; }
  // Request headers other than HTTP/2 pseudo-headers, in arrival order.
  const Metadata& metadata() const { return metadata_; }
  // When grpc-timeout runs out, if the client sent one.
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }
  // Names the connection the call arrived on, unique within the process: calls of one
  // connection share it.
  uint64_t connection_id() const { return connection_id_; }

  // Blocks for the next request message: true with *message, or false once the client closed
  // its side (no more messages) or the call was cancelled.
  bool Read(std::string* message);
  // Queues one response message (moved in, not copied, when passed an rvalue). Blocks while
  // earlier output waits on the client's flow-control window beyond a small buffer. False
  // (nothing queued) when the call was cancelled or the message exceeds the size limit.
  bool Write(std::string message);

  bool IsCancelled() const;
  CancelReason cancel_reason() const;
  // Runs `callback` once when the call is cancelled: at once (on this thread) if it already is,
  // otherwise on the cancelling thread, possibly the I/O thread, so it must be short and must
  // not block. Replaces an earlier callback not yet run.
  void OnCancel(std::function<void()> callback);
  // Waits until the call is cancelled or `timeout` passes; true when cancelled.
  bool WaitForCancel(std::chrono::milliseconds timeout) const;
  // Requested when the call is cancelled, on the cancelling thread (see OnCancel): what the
  // handler waits on can stop with it through a std::stop_callback, without polling.
  std::stop_token stop() const { return stop_source_.get_token(); }

  // Transport side, used by the session and the server only.
  void Cancel(CancelReason reason);
  void Finish(GrpcStatus status);  // the handler returned
  size_t max_message_bytes() const { return max_message_bytes_; }

 private:
  friend class Session;
  friend class Server;
  void Notify();

  const std::string method_;
  const Metadata metadata_;
  const std::optional<std::chrono::steady_clock::time_point> deadline_;
  const size_t max_message_bytes_;
  CallObserver* const observer_;
  uint64_t connection_id_ = 0;  // set by the session before the handler starts

  mutable std::mutex mu_;  // guards everything below up to the I/O-thread-only fields
  mutable std::condition_variable changed_;
  std::deque<std::string> inbound_;
  size_t inbound_bytes_ = 0;
  bool input_closed_ = false;
  std::deque<std::string> outbound_;  // message prefixes and messages; the first partly sent
  size_t outbound_offset_ = 0;        // bytes of outbound_.front() already sent
  size_t outbound_bytes_ = 0;         // unsent bytes over all of outbound_
  bool window_held_ = false;          // the session holds back window until the handler reads more
  bool handler_done_ = false;
  GrpcStatus result_;
  bool cancelled_ = false;
  CancelReason reason_ = CancelReason::kNone;
  std::function<void()> on_cancel_;
  std::stop_source stop_source_;  // thread-safe itself; requested once, after cancelled_ is set
  std::shared_ptr<std::atomic<int>> live_calls_;  // the connection's count of running handlers

  // I/O thread only.
  Session* session_ = nullptr;  // null once the stream is gone
  int32_t stream_id_ = 0;
  bool response_started_ = false;
  bool data_deferred_ = false;
  bool ended_ = false;      // final status submitted or stream reset: the outcome is fixed
  size_t held_window_ = 0;  // received bytes not yet returned to the flow-control window
  std::unique_ptr<MessageReader> reader_;
  // Unary and server-streaming calls take one request message: their handler waits here, with
  // no thread, until that message is complete.
  bool one_request_ = false;
  size_t messages_received_ = 0;
  const std::function<GrpcStatus(ServerCall&)>* waiting_handler_ = nullptr;
};

// Handler shapes. Each returns the call's final status; a status for a call the client already
// left is dropped.
using UnaryHandler =
    std::function<GrpcStatus(ServerCall& call, std::string_view request, std::string* response)>;
// Writes responses with call.Write.
using ServerStreamingHandler =
    std::function<GrpcStatus(ServerCall& call, std::string_view request)>;
// Reads with call.Read and writes with call.Write, in any order.
using StreamingHandler = std::function<GrpcStatus(ServerCall& call)>;

// Method paths to handlers. Filled before serving starts, read-only afterwards (then
// thread-safe).
class MethodTable {
 public:
  void AddUnary(std::string path, UnaryHandler handler);
  void AddServerStreaming(std::string path, ServerStreamingHandler handler);
  void AddBidiStreaming(std::string path, StreamingHandler handler);

  // The handler for `path`, or nullptr.
  const StreamingHandler* Find(std::string_view path) const;
  // True when the method at `path` takes exactly one request message (added with AddUnary or
  // AddServerStreaming): the transport starts its handler once that message is complete, as
  // grpc-go does, rather than when the client ends its side, which it may never do.
  bool TakesOneRequest(std::string_view path) const;
  // The handler added with AddUnary for `path`, or nullptr: it can be called without a
  // transport (a call made with no observer is enough), as a fuzzer does.
  const UnaryHandler* FindUnary(std::string_view path) const;

 private:
  std::map<std::string, StreamingHandler, std::less<>> handlers_;
  std::map<std::string, UnaryHandler, std::less<>> unary_;
  std::set<std::string, std::less<>> one_request_;
};

}  // namespace tfplugin::plugin::h2
