// The server side of one HTTP/2 connection carrying gRPC, without any I/O: bytes from the peer
// go in through Receive, bytes for the peer come out of Produce. The socket and TLS around it
// belong to the server; a fuzzer can drive a session from a byte buffer alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/h2/grpc_call.h"

struct nghttp2_session;

namespace tfplugin::plugin::h2 {

// Bounds one connection puts on its peer.
struct SessionLimits {
  uint32_t max_concurrent_streams = 100;  // announced in SETTINGS_MAX_CONCURRENT_STREAMS
  size_t max_message_bytes = 256 * 1024 * 1024;
  // One header block: raw bytes of HEADERS plus CONTINUATION payloads, the number of
  // CONTINUATION frames, and the decoded size as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
  // Past any of them the peer is cut off with GOAWAY.
  size_t max_header_block_bytes = 64 * 1024;
  // Four CONTINUATIONs carry any block under the byte bound in frames of the default 16 KiB.
  size_t max_continuation_frames = 4;
  uint32_t max_header_list_bytes = 64 * 1024;
  // Flow-control windows granted to the peer, per stream and for the connection.
  int32_t stream_window_bytes = 8 * 1024 * 1024;
  int32_t connection_window_bytes = 32 * 1024 * 1024;
  // Handlers of one connection still running, including those of streams already reset;
  // further streams are refused (REFUSED_STREAM) until some finish.
  int max_live_calls = 200;
};

// Runs handlers on behalf of a session.
class CallHost {
 public:
  virtual ~CallHost() = default;
  // Runs `handler(*call)` and then `call->Finish(status)`, on a thread other than the caller's.
  // `handler` stays valid while the server serves.
  virtual void StartCall(std::shared_ptr<ServerCall> call, const StreamingHandler* handler) = 0;
};

// One connection's HTTP/2 state and its calls. Not thread-safe: every member is called from one
// thread (the connection's I/O thread); handler threads reach it only through CallObserver.
class Session {
 public:
  // `methods`, `host` and `observer` must outlive the session. Queues the server's SETTINGS.
  Session(const MethodTable* methods, const SessionLimits& limits, CallHost* host,
          CallObserver* observer);
  // Cancels the calls still open (kConnectionClosed unless CancelAll named another reason).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Feeds bytes received from the peer. False once the connection is to be closed: the peer
  // broke the protocol or a bound; a GOAWAY may still wait in Produce.
  bool Receive(std::string_view bytes);
  // Appends bytes to send to *out until it holds at least `limit` bytes or nothing is left.
  void Produce(std::string* out, size_t limit);
  // True when the connection has nothing more to read or write and may be closed.
  bool Done() const;
  // True once the peer's first frame arrived (after its connection preface).
  bool established() const { return established_; }
  // Why the session gave up on its peer; empty while it has not.
  const std::string& failure() const { return failure_; }

  // Acts on a call whose handler side changed (output, end, a read that frees window). Calls of
  // other sessions or already closed streams are ignored.
  void Update(ServerCall* call);
  // Ends calls whose deadline is at or before `now` with DEADLINE_EXCEEDED.
  void ExpireDeadlines(std::chrono::steady_clock::time_point now);
  std::optional<std::chrono::steady_clock::time_point> NextDeadline() const;
  // Graceful end: GOAWAY; calls in progress go on, new streams are refused.
  void GoAway();
  // Ends every open call with RST_STREAM(CANCEL) and cancels its handler with `reason`.
  void CancelAll(CancelReason reason);
  size_t open_calls() const { return calls_.size(); }

 private:
  struct PendingRequest {
    std::string method, path, content_type, timeout;
    Metadata metadata;
  };

  struct Callbacks;  // nghttp2's callbacks, with access to the members
  friend struct Callbacks;

  int CutOff(std::string reason);
  void StartRequest(int32_t stream_id, PendingRequest request, bool end_stream);
  // Hands the call to a handler thread; it counts as live until the handler returns.
  void Launch(std::shared_ptr<ServerCall> call, const StreamingHandler* handler);
  void CloseInput(int32_t stream_id);
  void SubmitTrailersOnly(int32_t stream_id, const GrpcStatus& status);
  void SubmitHttpError(int32_t stream_id, const char* http_status);
  void SubmitTrailers(ServerCall& call, const GrpcStatus& status);
  void EndCall(ServerCall& call, const GrpcStatus& status, CancelReason reason);
  void Consume(int32_t stream_id, size_t bytes);

  const MethodTable* methods_;
  const SessionLimits limits_;
  const uint64_t id_;
  CallHost* host_;
  CallObserver* observer_;
  nghttp2_session* session_ = nullptr;
  bool established_ = false;
  bool failed_ = false;
  std::string failure_;
  CancelReason close_reason_ = CancelReason::kConnectionClosed;
  size_t header_block_bytes_ = 0;
  size_t continuations_ = 0;
  size_t header_list_bytes_ = 0;
  std::map<int32_t, PendingRequest> pending_;             // requests whose header block is arriving
  std::map<int32_t, std::shared_ptr<ServerCall>> calls_;  // open streams with a call
  std::shared_ptr<std::atomic<int>> live_calls_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tfplugin::plugin::h2
