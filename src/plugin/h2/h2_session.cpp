/*
 * Turns the bytes of one HTTP/2 connection into gRPC calls, and what the calls' handlers produce
 * back into bytes, without touching a socket. Receive feeds nghttp2, whose callbacks gather a
 * request's headers in pending_, then keep a ServerCall in calls_, fill it with messages and pass
 * it to the host to run. After a handler reads, writes or finishes, Update must run to reopen the
 * window, start the response or resume it; Produce then collects the bytes to send. The session's
 * own state has no lock, so its methods must not run concurrently; what handlers share is guarded
 * by the call's mutex. The first failure sets failed_, after which Receive refuses input and only
 * queued output remains to be sent.
 */
#include "plugin/h2/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace tfplugin::plugin::h2 {
namespace {

// Ids start at 1, and the atomic counter keeps them distinct even when sessions are made on
// several threads at once.
uint64_t NextSessionId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// Complete messages a handler may leave unread before the stream's window stops reopening.
constexpr size_t kInboundHighWater = 4 * 1024 * 1024;

// Borrows nghttp2's buffer without copying, so the view must not outlive the callback that was
// given the data.
std::string_view View(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Header fields for nghttp2, which copies them before the submit call returns.
class HeaderList {
 public:
  void Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // The entries point into fields_, so the list must stay alive and unchanged until the submit
  // call has returned.
  std::vector<nghttp2_nv> Build() const {
    std::vector<nghttp2_nv> nvs;
    for (const auto& [name, value] : fields_) {
      nvs.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nvs;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The message is percent-encoded because the gRPC protocol allows only printable ASCII in
// grpc-message; an empty one is left out.
void AddStatus(HeaderList& headers, const GrpcStatus& status) {
  headers.Add("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) headers.Add("grpc-message", PercentEncode(status.message));
}

// The HTTP status is 200 even for a call that fails: gRPC reports the outcome in grpc-status, so
// Trailers-Only responses use these headers too.
void AddResponseHeaders(HeaderList& headers) {
  headers.Add(":status", "200");
  headers.Add("content-type", "application/grpc");
  headers.Add("grpc-accept-encoding", "identity");
}

}  // namespace

// nghttp2 hands each callback the user pointer given when the session was created, which Self
// turns back into the Session. They run inside Receive (input) or Produce (output), on the thread
// that called it.
struct Session::Callbacks {
  static Session& Self(void* user) { return *static_cast<Session*>(user); }

  // Runs on the frame header, before the payload is decompressed, so an oversized block is refused
  // early. One set of counters is enough because HTTP/2 lets no other frame come between HEADERS
  // and its CONTINUATION frames. A HEADERS frame of 16000 bytes with two CONTINUATION frames of
  // 16000 counts as 48000 bytes and 2 continuations.
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    Session& self = Self(user);
    if (hd->type == NGHTTP2_HEADERS) {
      self.header_block_bytes_ = hd->length;
      self.continuations_ = 0;
      self.header_list_bytes_ = 0;
    } else if (hd->type == NGHTTP2_CONTINUATION) {
      ++self.continuations_;
      self.header_block_bytes_ += hd->length;
    } else {
      return 0;
    }
    if (self.continuations_ > self.limits_.max_continuation_frames) {
      return self.CutOff("too many CONTINUATION frames in one header block");
    }
    if (self.header_block_bytes_ > self.limits_.max_header_block_bytes) {
      return self.CutOff("header block larger than " +
                         std::to_string(self.limits_.max_header_block_bytes) + " bytes");
    }
    return 0;
  }

  // Only a new request gets an entry in pending_. Trailers get none, which is how OnHeader tells
  // the two apart.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& self = Self(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.pending_[frame->hd.stream_id] = PendingRequest{};
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_len, const uint8_t* value, size_t value_len, uint8_t,
                      void* user) {
    Session& self = Self(user);
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: what HPACK decompressed, so a small
    // block of references into the dynamic table cannot expand without bound.
    self.header_list_bytes_ += name_len + value_len + 32;
    // Each field costs its name, its value and 32 bytes: ":method" with "POST" adds 7 + 4 + 32 =
    // 43. Trailers are counted as well, although their fields are then ignored.
    if (self.header_list_bytes_ > self.limits_.max_header_list_bytes) {
      return self.CutOff("header list larger than " +
                         std::to_string(self.limits_.max_header_list_bytes) + " bytes");
    }
    auto it = self.pending_.find(frame->hd.stream_id);
    if (it == self.pending_.end()) return 0;  // the client's trailers: nothing to take from them
    PendingRequest& request = it->second;
    std::string_view key = View(name, name_len);
    std::string_view text = View(value, value_len);
    if (key == ":method") {
      request.method = text;
    } else if (key == ":path") {
      request.path = text;
    } else if (key == "content-type") {
      request.content_type = text;
    } else if (key == "grpc-timeout") {
      request.timeout = text;
    }
    // Pseudo-headers stay out of the metadata, while content-type and grpc-timeout are kept there
    // as well as in their own fields. Repeated names all stay in the metadata, in order of
    // arrival.
    if (!key.empty() && key[0] != ':') request.metadata.emplace_back(key, text);
    return 0;
  }

  // Called once a frame is complete; for headers that means after the last CONTINUATION. The data
  // chunks of a DATA frame have been through OnDataChunk by then, so CloseInput sees the last
  // message already fed.
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& self = Self(user);
    self.established_ = true;
    const int32_t stream_id = frame->hd.stream_id;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          auto it = self.pending_.find(stream_id);
          if (it == self.pending_.end()) break;
          PendingRequest request = std::move(it->second);
          self.pending_.erase(it);
          self.StartRequest(stream_id, std::move(request), end_stream);
        } else if (end_stream) {
          self.CloseInput(stream_id);
        }
        break;
      case NGHTTP2_DATA:
        if (end_stream) self.CloseInput(stream_id);
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user) {
    Session& self = Self(user);
    auto it = self.calls_.find(stream_id);
    // Bytes no handler will read must still be consumed. Otherwise they would use up the
    // connection's window for good and stall the other calls on it.
    if (it == self.calls_.end() || it->second->ended_) {
      self.Consume(stream_id, len);
      return 0;
    }
    ServerCall& call = *it->second;
    GrpcStatus status = call.reader_->Feed(View(data, len));
    if (!status.ok()) {
      self.Consume(stream_id, len);
      self.EndCall(call, status, CancelReason::kInvalidInput);
      return 0;
    }
    bool hold = false;
    size_t messages = 0;
    {
      std::lock_guard lock(call.mu_);
      std::string message;
      // One chunk may complete several messages or none, as the reader keeps a partial message
      // until the rest arrives. Only complete messages count toward inbound_bytes_, so the window
      // stays open for the remainder of a long one.
      while (call.reader_->Next(&message)) {
        call.inbound_bytes_ += message.size();
        call.inbound_.push_back(std::move(message));
        ++messages;
      }
      // A handler that stops reading stops the client too: its window stays shut until the
      // handler takes messages again.
      hold = call.inbound_bytes_ > kInboundHighWater;
      if (hold) call.window_held_ = true;
    }
    call.changed_.notify_all();
    if (hold) {
      // Remembers how much window is owed. With unread messages of 3 MiB and 2 MiB the total of 5
      // MiB passes the 4 MiB mark, so this chunk's bytes are not consumed until Update finds the
      // total back at or below it.
      call.held_window_ += len;
    } else {
      self.Consume(stream_id, len);
    }
    // A method that takes one request gets its handler only when the first message is complete. If
    // two messages arrive in the same chunk, the call ends here without its handler ever being
    // started.
    if (call.one_request_ && messages > 0) {
      call.messages_received_ += messages;
      if (call.messages_received_ > 1) {
        self.EndCall(call, {StatusCode::kInternal, "the request carried more than one message"},
                     CancelReason::kInvalidInput);
      } else if (call.waiting_handler_ != nullptr) {
        // Clearing waiting_handler_ makes the launch happen once, and tells CloseInput that the
        // request did arrive.
        const StreamingHandler* handler = std::exchange(call.waiting_handler_, nullptr);
        self.Launch(it->second, handler);
      }
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    Session& self = Self(user);
    self.pending_.erase(stream_id);
    auto it = self.calls_.find(stream_id);
    if (it == self.calls_.end()) return 0;
    std::shared_ptr<ServerCall> call = std::move(it->second);
    self.calls_.erase(it);
    // A handler may still hold the call after its stream is gone. With session_ null, a later
    // Update for it returns at once.
    call->session_ = nullptr;
    if (call->held_window_ > 0) {
      // The stream is closing, so its own window no longer matters, but the connection's window is
      // shared and must get the held bytes back.
      nghttp2_session_consume_connection(self.session_, call->held_window_);
      call->held_window_ = 0;
    }
    // Closed before its status went out: the client reset it or gave up.
    if (!call->ended_) call->Cancel(CancelReason::kPeerCancelled);
    return 0;
  }

  // A call's status is out while the client may still be sending: RST_STREAM(NO_ERROR) tells
  // it to stop and frees the stream on both sides.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    const int32_t id = frame->hd.stream_id;
    // nghttp2 ends a connection whose peer broke the protocol with a GOAWAY of its own, its
    // reason in the debug data; the session has failed just the same.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      Session& self = Self(user);
      if (!self.failed_) {
        self.failed_ = true;
        self.failure_ = std::string(nghttp2_http2_strerror(frame->goaway.error_code)) + ": " +
                        std::string(View(frame->goaway.opaque_data, frame->goaway.opaque_data_len));
      }
    }
    // The lookup gives -1 for a stream that no longer exists, so comparing with 0 picks only
    // streams whose client side is still open.
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        nghttp2_session_get_stream_remote_close(session, id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // nghttp2 calls this while Produce runs, whenever it can send a DATA frame. The raw call pointer
  // stays valid because calls_ holds the call until its stream closes.
  static ssize_t ReadResponse(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void* user) {
    Session& self = Self(user);
    ServerCall& call = *static_cast<ServerCall*>(source->ptr);
    GrpcStatus result;
    {
      std::unique_lock lock(call.mu_);
      if (call.outbound_bytes_ > 0) {
        size_t copied = 0;
        // Fills the frame across message borders. With room for 16384 bytes and two queued strings
        // of 10000, it takes all of the first and 6384 of the second, leaving outbound_offset_ at
        // 6384 and 3616 bytes for the next frame.
        while (copied < length && !call.outbound_.empty()) {
          const std::string& front = call.outbound_.front();
          size_t take = std::min(length - copied, front.size() - call.outbound_offset_);
          std::memcpy(buf + copied, front.data() + call.outbound_offset_, take);
          copied += take;
          call.outbound_offset_ += take;
          if (call.outbound_offset_ == front.size()) {
            call.outbound_.pop_front();
            call.outbound_offset_ = 0;
          }
        }
        call.outbound_bytes_ -= copied;
        lock.unlock();
        call.changed_.notify_all();  // a writer may wait for room
        return static_cast<ssize_t>(copied);
      }
      // Checked only once the output is empty, so that everything a handler wrote goes out before
      // its status. While the handler is still running, the stream sleeps until Update sees
      // data_deferred_ and resumes it.
      if (!call.handler_done_) {
        call.data_deferred_ = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      result = call.result_;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    // EOF ends the data, while NO_END_STREAM leaves the stream open so that the trailers can carry
    // END_STREAM. Without that flag the last DATA frame would close the stream and the status
    // could not follow.
    self.SubmitTrailers(call, result);
    return 0;
  }
};

Session::Session(const MethodTable* methods, const SessionLimits& limits, CallHost* host,
                 CallObserver* observer)
    : methods_(methods), limits_(limits), id_(NextSessionId()), host_(host), observer_(observer) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::OnFrameSend);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  // Window reopens only as handlers take their messages: the peer cannot outrun a handler.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  // nghttp2 has copied both the callbacks and the options into the session, so neither object is
  // needed after it is created.
  nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(limits_.stream_window_bytes)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_list_bytes},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 stands for the whole connection. SETTINGS_INITIAL_WINDOW_SIZE changes stream windows
  // only, so the connection's window has to be raised separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        limits_.connection_window_bytes);
}

// Handlers may outlive the session, so each call is detached before it is cancelled and no later
// Update can reach the freed nghttp2 session. The reason is the one CancelAll last stored, if it
// ran.
Session::~Session() {
  for (auto& [id, call] : calls_) {
    call->session_ = nullptr;
    call->Cancel(close_reason_);
  }
  calls_.clear();
  nghttp2_session_del(session_);
}

// Keeps the first reason and queues a GOAWAY for Produce to send. The return value is what an
// nghttp2 callback must return to make the receive call stop, so callbacks return it directly.
int Session::CutOff(std::string reason) {
  if (!failed_) {
    failed_ = true;
    failure_ = std::move(reason);
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

bool Session::Receive(std::string_view bytes) {
  if (failed_) return false;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
  // A negative result after CutOff is only the echo of its callback failure, so the reason already
  // stored is kept.
  if (rv < 0 && !failed_) {
    failed_ = true;
    failure_ = nghttp2_strerror(static_cast<int>(rv));
    // nghttp2 has queued its own GOAWAY for protocol errors it detects; this covers the rest.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  // True does not prove that the peer behaved: for a protocol error nghttp2 may accept the bytes
  // and just queue a GOAWAY, and failed_ is then set in OnFrameSend, when Produce sends it.
  return !failed_;
}

// Appends to what `out` already holds. The limit is checked before each chunk, so the result may
// pass it by part of one chunk: with 90 bytes held and a limit of 100, a chunk of 50 gives 140.
void Session::Produce(std::string* out, size_t limit) {
  while (out->size() < limit) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) {
      if (n < 0 && !failed_) {
        failed_ = true;
        failure_ = nghttp2_strerror(static_cast<int>(n));
      }
      return;
    }
    // Copied at once because nghttp2 keeps the chunk valid only until the next send call.
    out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

// A failed session waits only for its queued output, so that the GOAWAY still reaches the peer; a
// healthy one must also have nothing left to read.
bool Session::Done() const {
  if (failed_) return !nghttp2_session_want_write(session_);
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

void Session::StartRequest(int32_t stream_id, PendingRequest request, bool end_stream) {
  if (request.method != "POST") return SubmitHttpError(stream_id, "405");
  // Tests the start of the value only, so "application/grpc+proto" passes and "application/json"
  // gets a 415.
  if (request.content_type.rfind("application/grpc", 0) != 0) {
    return SubmitHttpError(stream_id, "415");
  }
  const StreamingHandler* handler = methods_->Find(request.path);
  if (handler == nullptr) {
    return SubmitTrailersOnly(stream_id,
                              {StatusCode::kUnimplemented, "unknown method " + request.path});
  }
  // REFUSED_STREAM tells the client that the request was not processed at all, so it may safely
  // send it again.
  if (live_calls_->load() >= limits_.max_live_calls) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (!request.timeout.empty()) {
    if (auto timeout = ParseTimeout(request.timeout)) {
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
    }
  }
  auto call = std::make_shared<ServerCall>(std::move(request.path), std::move(request.metadata),
                                           deadline, limits_.max_message_bytes, observer_);
  // These fields are set without the lock because no other thread has the call before Launch hands
  // it over.
  call->session_ = this;
  call->connection_id_ = id_;
  call->stream_id_ = stream_id;
  call->reader_ = std::make_unique<MessageReader>(limits_.max_message_bytes);
  call->input_closed_ = end_stream;
  calls_[stream_id] = call;
  if (methods_->TakesOneRequest(call->method())) {
    // No thread until the request is there: a client that sends it and never ends its side
    // must not hold one.
    call->one_request_ = true;
    call->waiting_handler_ = handler;
    // The headers already ended the request, so it has no message. CloseInput answers with that
    // error and the handler never runs.
    if (end_stream) CloseInput(stream_id);
    return;
  }
  Launch(std::move(call), handler);
}

void Session::Launch(std::shared_ptr<ServerCall> call, const StreamingHandler* handler) {
  {
    std::lock_guard lock(call->mu_);
    call->live_calls_ = live_calls_;
  }
  // The counter is raised before the host gets the call, since a handler thread may take it up at
  // once.
  live_calls_->fetch_add(1);
  host_->StartCall(std::move(call), handler);
}

// Reached by the client's last DATA frame, by its trailers, or by headers that end the stream.
// Input that stops inside a message, or before the single request a method needs, ends the call
// with an error; otherwise the handler is woken to see that no more is coming.
void Session::CloseInput(int32_t stream_id) {
  auto it = calls_.find(stream_id);
  if (it == calls_.end()) return;
  ServerCall& call = *it->second;
  if (call.ended_) return;
  if (!call.reader_->AtBoundary()) {
    EndCall(call, {StatusCode::kInternal, "the request ended inside a message"},
            CancelReason::kInvalidInput);
    return;
  }
  if (call.waiting_handler_ != nullptr) {
    call.waiting_handler_ = nullptr;
    EndCall(call, {StatusCode::kInternal, "the request carried no message"},
            CancelReason::kInvalidInput);
    return;
  }
  {
    std::lock_guard lock(call.mu_);
    call.input_closed_ = true;
  }
  call.changed_.notify_all();
}

void Session::SubmitTrailersOnly(int32_t stream_id, const GrpcStatus& status) {
  HeaderList headers;
  AddResponseHeaders(headers);
  AddStatus(headers, status);
  std::vector<nghttp2_nv> nvs = headers.Build();
  // With no data provider nghttp2 puts END_STREAM on these headers, so the one frame carries both
  // the response and the status.
  nghttp2_submit_response(session_, stream_id, nvs.data(), nvs.size(), nullptr);
}

void Session::SubmitHttpError(int32_t stream_id, const char* http_status) {
  HeaderList headers;
  headers.Add(":status", http_status);
  std::vector<nghttp2_nv> nvs = headers.Build();
  nghttp2_submit_response(session_, stream_id, nvs.data(), nvs.size(), nullptr);
}

void Session::SubmitTrailers(ServerCall& call, const GrpcStatus& status) {
  HeaderList headers;
  AddStatus(headers, status);
  std::vector<nghttp2_nv> nvs = headers.Build();
  nghttp2_submit_trailer(session_, call.stream_id_, nvs.data(), nvs.size());
  // The trailers are only queued here, but from now on Update, EndCall and the deadline checks
  // leave the call alone, and OnStreamClose does not take its closing for a cancellation by the
  // client.
  call.ended_ = true;
}

// Ends a call from the session's side, at most once, and cancels it so that its handler stops. A
// deadline that passes before any output gives the client a proper status; after the response has
// begun, the client sees only a reset stream.
void Session::EndCall(ServerCall& call, const GrpcStatus& status, CancelReason reason) {
  if (call.ended_) return;
  call.ended_ = true;
  call.Cancel(reason);
  if (!call.response_started_) {
    call.response_started_ = true;
    SubmitTrailersOnly(call.stream_id_, status);
  } else {
    // Part of a message may be on the wire already, so no trailer can follow it cleanly.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id_, NGHTTP2_CANCEL);
  }
}

// Credits the bytes to both the stream's and the connection's window; nghttp2 queues a
// WINDOW_UPDATE once enough have gathered.
void Session::Consume(int32_t stream_id, size_t bytes) {
  if (bytes > 0) nghttp2_session_consume(session_, stream_id, bytes);
}

// Brings the stream into line with what the handler has done since the last time. The shared
// fields are read together under the lock, and nghttp2 is called only after it is released.
void Session::Update(ServerCall* call) {
  if (call->session_ != this) return;
  bool has_output = false;
  bool done = false;
  size_t release = 0;
  {
    std::lock_guard lock(call->mu_);
    if (call->held_window_ > 0 && call->inbound_bytes_ <= kInboundHighWater) {
      release = call->held_window_;
      call->held_window_ = 0;
      call->window_held_ = false;
    }
    has_output = call->outbound_bytes_ > 0;
    done = call->handler_done_;
  }
  // Comes before the check of ended_, so that a call that is over still gives back the window it
  // held.
  Consume(call->stream_id_, release);
  if (call->ended_) return;
  // Response headers wait for the first output or the end of the handler. Until then a failure can
  // still be sent as a status rather than a reset, and a call without messages needs just one
  // frame.
  if (!call->response_started_) {
    if (has_output) {
      call->response_started_ = true;
      HeaderList headers;
      AddResponseHeaders(headers);
      std::vector<nghttp2_nv> nvs = headers.Build();
      nghttp2_data_provider provider{};
      provider.source.ptr = call;
      provider.read_callback = Callbacks::ReadResponse;
      nghttp2_submit_response(session_, call->stream_id_, nvs.data(), nvs.size(), &provider);
    } else if (done) {
      GrpcStatus result;
      {
        std::lock_guard lock(call->mu_);
        result = call->result_;
      }
      call->response_started_ = true;
      call->ended_ = true;
      SubmitTrailersOnly(call->stream_id_, result);
    }
  } else if (call->data_deferred_ && (has_output || done)) {
    call->data_deferred_ = false;
    nghttp2_session_resume_data(session_, call->stream_id_);
  }
}

// The calls are collected first so that calls_ is not being walked while EndCall acts on them. A
// deadline equal to `now` has expired, so waking exactly at NextDeadline's time is enough.
void Session::ExpireDeadlines(std::chrono::steady_clock::time_point now) {
  std::vector<ServerCall*> expired;
  for (auto& [id, call] : calls_) {
    if (!call->ended_ && call->deadline() && *call->deadline() <= now)
      expired.push_back(call.get());
  }
  for (ServerCall* call : expired) {
    EndCall(*call, {StatusCode::kDeadlineExceeded, "Deadline Exceeded"},
            CancelReason::kDeadlineExceeded);
  }
}

std::optional<std::chrono::steady_clock::time_point> Session::NextDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [id, call] : calls_) {
    // An ended call may stay in calls_ until its stream closes. Counting its past deadline would
    // have the caller wake again and again for nothing.
    if (call->ended_ || !call->deadline()) continue;
    if (!next || *call->deadline() < *next) next = call->deadline();
  }
  return next;
}

// Names the last stream processed, so the client knows which requests were not taken, and leaves
// calls in progress running. With NO_ERROR, OnFrameSend does not count it as a failure.
void Session::GoAway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void Session::CancelAll(CancelReason reason) {
  close_reason_ = reason;
  for (auto& [id, call] : calls_) {
    // Ended calls are cancelled too, as their handlers may still be running.
    call->Cancel(reason);
    if (!call->ended_) {
      call->ended_ = true;
      // The reset is only queued; the stream closes when Produce sends it, so calls_ does not
      // change during this loop. As ended_ is set by then, OnStreamClose does not report
      // kPeerCancelled.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
}

}  // namespace tfplugin::plugin::h2
