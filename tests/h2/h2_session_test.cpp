// One connection's session driven in memory by nghttp2's own client, without sockets or
// threads: the clock is the caller's, so deadlines, malformed requests and flow control are
// checked exactly.
#include "plugin/h2/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_util.h"

namespace {

namespace h2 = tfplugin::plugin::h2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects the calls a session starts, without running their handlers.
struct RecordingHost : h2::CallHost, h2::CallObserver {
  // The handler is dropped: the test plays its part by calling Read, Write and Finish on the
  // recorded call. Holding the shared_ptr keeps a call usable after its session is gone.
  void StartCall(std::shared_ptr<h2::ServerCall> call, const h2::StreamingHandler*) override {
    calls.push_back(std::move(call));
  }
  // Called from a handler thread in the one test that has one.
  void CallChanged(std::shared_ptr<h2::ServerCall>) override {
    std::lock_guard lock(mu);
    // A counter and not a flag, so that a waiter comparing it with the last value it saw does not
    // miss a change made between two waits.
    ++changes;
    changed.notify_all();
  }
  std::vector<std::shared_ptr<h2::ServerCall>> calls;
  std::mutex mu;
  std::condition_variable changed;
  int changes = 0;
};

// What the client has received on one stream. A header that arrives twice keeps its later value.
struct Response {
  std::map<std::string, std::string> headers;  // response headers and trailers together
  std::string data;
  bool closed = false;
  uint32_t closeCode = 0;
};

// An HTTP/2 client on nghttp2, wired to a session through memory.
class Client {
 public:
  // The callbacks are plain function pointers, so each gets the client back through the `self`
  // user data and files what it receives under the stream's id.
  Client() {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_len,
           const uint8_t* value, size_t value_len, uint8_t, void* self) {
          // Creates the entry on the stream's first event. Response headers and trailers both come
          // through this callback.
          auto& response = static_cast<Client*>(self)->responses[frame->hd.stream_id];
          response.headers[std::string(reinterpret_cast<const char*>(name), name_len)] =
              std::string(reinterpret_cast<const char*>(value), value_len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
          static_cast<Client*>(self)->responses[id].data.append(reinterpret_cast<const char*>(data),
                                                                len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t id, uint32_t code, void* self) {
          auto& response = static_cast<Client*>(self)->responses[id];
          response.closed = true;
          response.closeCode = code;
          return 0;
        });
    // nghttp2 keeps `this` for the callbacks, so a Client must stay at one address for as long as
    // its session lives.
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session has copied the callbacks, so the set can be freed right away.
    nghttp2_session_callbacks_del(callbacks);
    // HTTP/2 requires a SETTINGS frame, even an empty one, as the first frame after the client's
    // preface. It is only queued here and leaves with the first Pump.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session_); }

  // Opens a stream with gRPC request headers (overridable) and `body`, ending it when asked.
  int32_t Request(const std::string& path, const std::string& body, bool end,
                  std::map<std::string, std::string> overrides = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                               {":scheme", "http"},
                                                               {":path", path},
                                                               {":authority", "localhost"},
                                                               {"content-type", "application/grpc"},
                                                               {"te", "trailers"}};
    for (auto& [name, value] : fields) {
      // Replaces the value in place, which keeps the pseudo-headers ahead of the regular ones, as
      // HTTP/2 demands.
      if (auto it = overrides.find(name); it != overrides.end()) value = it->second;
    }
    for (const auto& [name, value] : overrides) {
      // The only header that can be added; an override for a name neither here nor in the defaults
      // has no effect.
      if (name == "grpc-timeout") fields.emplace_back(name, value);
    }
    std::vector<nghttp2_nv> nvs;
    for (auto& [name, value] : fields) {
      // These entries point into the strings of `fields`, so they are built only once that vector
      // has stopped growing; another insertion could move the strings away.
      nvs.push_back({reinterpret_cast<uint8_t*>(name.data()),
                     reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // On the heap because nghttp2 keeps the pointer and reads from it during later Pump calls,
    // long after this function has returned.
    auto source = std::make_unique<Body>(Body{body, 0, end});
    nghttp2_data_provider provider{};
    provider.source.ptr = source.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      auto* b = static_cast<Body*>(src->ptr);
      // Copies no more than nghttp2 asks for, which is limited by frame size and flow control. The
      // offset therefore stops where the peer's window does.
      size_t n = std::min(length, b->bytes.size() - b->offset);
      std::memcpy(buf, b->bytes.data() + b->offset, n);
      b->offset += n;
      if (b->offset == b->bytes.size()) {
        // Nothing is left but the stream stays open, so nghttp2 is told to stop asking. For a
        // 9-byte body the first call returns 9 and the next one defers; nothing resumes it, so a
        // body cannot be extended later.
        if (!b->end && n == 0) return NGHTTP2_ERR_DEFERRED;
        if (!b->end) return static_cast<ssize_t>(n);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    };
    // nghttp2 copies the header names and values here, so the local vectors may go. A client's
    // stream ids are odd and rising: 1 for the first request, 3 for the second.
    int32_t id =
        nghttp2_submit_request(session_, nullptr, nvs.data(), nvs.size(), &provider, nullptr);
    // Keeps the body alive for the callback and lets BodySent read its offset.
    bodies_[id] = std::move(source);
    return id;
  }

  // Moves bytes both ways until neither side has anything more to say.
  void Pump(h2::Session& server) {
    // The bound turns two sides that keep answering each other into a failure instead of an
    // endless loop.
    for (int round = 0; round < 10000; ++round) {
      std::string toServer;
      const uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
        // The bytes are copied at once, since nghttp2 keeps them valid only until the next send
        // call.
        toServer.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!toServer.empty()) server.Receive(toServer);
      std::string toClient;
      // No cap on the output: the session hands over everything that flow control lets it send
      // now.
      server.Produce(&toClient, SIZE_MAX);
      if (!toClient.empty()) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(toClient.data()),
                                 toClient.size());
      }
      // A round in which both sides stay silent ends the exchange, because neither would get new
      // input in the next one.
      if (toServer.empty() && toClient.empty()) return;
    }
    FAIL() << "the conversation does not end";
  }

  // Bytes of the request body handed to the connection so far.
  size_t BodySent(int32_t id) const { return bodies_.at(id)->offset; }

  // Abandons a request, as a client whose caller gave up does: RST_STREAM(CANCEL).
  void Reset(int32_t id) {
    // Only queues the frame; the session sees it on the next Pump.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  std::map<int32_t, Response> responses;

 private:
  // A request body and how much of it nghttp2 has taken. `end` decides whether the last byte also
  // closes the client's side.
  struct Body {
    std::string bytes;
    size_t offset;
    bool end;
  };
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Body>> bodies_;
};

// Puts the gRPC message header, one flag byte and a four-byte length, before the message: "ping"
// becomes 5 + 4 = 9 bytes.
std::string Prefixed(const std::string& message) {
  return h2::MessagePrefix(message.size()) + message;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // Only registers the path so that the session accepts it; RecordingHost never runs the
    // handler.
    methods_.AddBidiStreaming("/test.S/Call", [](h2::ServerCall&) { return h2::GrpcStatus::Ok(); });
    // The one host_ serves as both the call host and the observer. The session keeps these
    // pointers, so it is declared after methods_ and host_ and is destroyed before them.
    session_ = std::make_unique<h2::Session>(&methods_, h2::SessionLimits{}, &host_, &host_);
  }

  h2::MethodTable methods_;
  RecordingHost host_;
  std::unique_ptr<h2::Session> session_;
  Client client_;
};

TEST_F(SessionTest, DeadlineEndsTheCallOnTheCallersClock) {
  // "1S" is one second in the grpc-timeout format. The client's side stays open, so nothing but
  // the deadline can end this call.
  int32_t id = client_.Request("/test.S/Call", Prefixed("x"), false, {{"grpc-timeout", "1S"}});
  client_.Pump(*session_);
  ASSERT_EQ(host_.calls.size(), 1u);
  std::shared_ptr<h2::ServerCall> call = host_.calls[0];
  ASSERT_TRUE(call->deadline().has_value());
  ASSERT_TRUE(session_->NextDeadline().has_value());
  EXPECT_EQ(*session_->NextDeadline(), *call->deadline());

  // One millisecond early must change nothing, while the exact deadline below already counts as
  // expired. No real time passes, so the check cannot depend on a slow machine.
  session_->ExpireDeadlines(*call->deadline() - 1ms);
  client_.Pump(*session_);
  EXPECT_FALSE(call->IsCancelled());
  EXPECT_FALSE(client_.responses[id].closed);

  session_->ExpireDeadlines(*call->deadline());
  client_.Pump(*session_);
  EXPECT_TRUE(call->IsCancelled());
  EXPECT_EQ(call->cancel_reason(), h2::CancelReason::kDeadlineExceeded);
  const Response& response = client_.responses[id];
  EXPECT_TRUE(response.closed);
  // A gRPC failure still travels as HTTP 200; the outcome is in grpc-status, where 4 is
  // DEADLINE_EXCEEDED.
  EXPECT_EQ(response.headers.at(":status"), "200");
  EXPECT_EQ(response.headers.at("grpc-status"), "4");
  EXPECT_EQ(response.headers.at("grpc-message"), "Deadline Exceeded");
  // An ended call no longer counts towards the next deadline; otherwise the caller would keep
  // waking up for it.
  EXPECT_FALSE(session_->NextDeadline().has_value());
}

// A unary or server-streaming handler starts once its one request message is complete, not when
// the headers arrive nor when the client ends its side (which it may never do); a call that
// ends without its message, or sends two, is answered without a handler.
TEST_F(SessionTest, OneRequestCallsStartOnTheirMessage) {
  methods_.AddUnary("/test.S/Unary", [](h2::ServerCall&, std::string_view, std::string*) {
    return h2::GrpcStatus::Ok();
  });
  methods_.AddServerStreaming(
      "/test.S/Stream", [](h2::ServerCall&, std::string_view) { return h2::GrpcStatus::Ok(); });
  // `sends` and `started` run in parallel. For the message in two pieces, 3 of its 9 bytes start
  // no call, not even completing the 5-byte header, and all 9 start one.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, bool>> sends;  // body bytes, end of stream
    std::vector<size_t> started;                      // calls started after each send
    std::string status;                               // grpc-status, "" while none
    std::string message;
  } cases[] = {
      {"unary: the message, side left open",
       "/test.S/Unary",
       {{"", false}, {Prefixed("ping"), false}},
       {0, 1},
       "",
       ""},
      {"server streaming: the message in two pieces, side left open",
       "/test.S/Stream",
       {{Prefixed("ping").substr(0, 3), false}, {Prefixed("ping").substr(3), false}},
       {0, 1},
       "",
       ""},
      {"unary: the end without a message",
       "/test.S/Unary",
       {{"", true}},
       {0},
       "13",
       "the request carried no message"},
      {"unary: two messages at once",
       "/test.S/Unary",
       {{Prefixed("a") + Prefixed("b"), false}},
       {0},
       "13",
       "the request carried more than one message"},
      {"bidi: started on its headers", "/test.S/Call", {{"", false}}, {1}, "", ""},
  };
  // Each step on a fresh connection: the body so far, then whether the client ends its side.
  for (const Case& c : cases) {
    std::string body;
    for (size_t i = 0; i < c.sends.size(); ++i) {
      // The client cannot extend a body once it is submitted, so step i sends every piece up to i
      // again on a new connection.
      body += c.sends[i].first;
      RecordingHost host;
      h2::Session session(&methods_, h2::SessionLimits{}, &host, &host);
      Client client;
      int32_t id = client.Request(c.path, body, c.sends[i].second);
      client.Pump(session);
      ASSERT_EQ(host.calls.size(), c.started[i]) << c.name << ", step " << i;
      // Only the last step has the full input, so the answer is checked there alone.
      if (i + 1 < c.sends.size()) continue;
      const Response& response = client.responses[id];
      if (c.status.empty()) {
        // No handler runs here, so a call that was started has not finished and cannot have a
        // status yet.
        EXPECT_EQ(response.headers.count("grpc-status"), 0u) << c.name;
      } else {
        EXPECT_EQ(response.headers.at("grpc-status"), c.status) << c.name;
        EXPECT_EQ(response.headers.at("grpc-message"), c.message) << c.name;
      }
      // The bidi case sent no message, so a Read there would have nothing to return and would
      // wait.
      if (!host.calls.empty() && c.path != "/test.S/Call") {
        // The handler finds its request at once.
        std::string message;
        EXPECT_TRUE(host.calls[0]->Read(&message)) << c.name;
        EXPECT_EQ(message, "ping") << c.name;
      }
    }
  }
}

// Every way a call ends before its handler does requests the call's stop token, on the thread
// that ends it, so that whatever the handler waits on stops with it.
TEST(SessionStopTest, EveryEarlyEndRequestsTheCallsStopToken) {
  enum class End { kReset, kDeadline, kShutdown, kConnectionClosed };
  const struct {
    const char* name;
    End end;
    h2::CancelReason reason;
  } cases[] = {
      {"RST_STREAM", End::kReset, h2::CancelReason::kPeerCancelled},
      {"deadline", End::kDeadline, h2::CancelReason::kDeadlineExceeded},
      {"server shutdown", End::kShutdown, h2::CancelReason::kServerShutdown},
      {"connection closed", End::kConnectionClosed, h2::CancelReason::kConnectionClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h2::MethodTable methods;
    methods.AddBidiStreaming("/test.S/Call", [](h2::ServerCall&) { return h2::GrpcStatus::Ok(); });
    RecordingHost host;
    // Held by pointer so that the last case can destroy the session, which stands for a lost
    // connection.
    auto session = std::make_unique<h2::Session>(&methods, h2::SessionLimits{}, &host, &host);
    Client client;
    // The timeout is set in all four cases but takes effect only where ExpireDeadlines is called.
    int32_t id = client.Request("/test.S/Call", Prefixed("x"), false, {{"grpc-timeout", "1S"}});
    client.Pump(*session);
    ASSERT_EQ(host.calls.size(), 1u);
    // This reference keeps the call alive after session.reset(), so its reason can still be read.
    std::shared_ptr<h2::ServerCall> call = host.calls[0];
    bool stopped = false;
    // A stop callback runs inside the request to stop, on the same thread, so a plain bool is
    // enough and no wait is needed. Had the stop come earlier, the callback would have run right
    // here, which the next check rules out.
    std::stop_callback on_stop(call->stop(), [&] { stopped = true; });
    EXPECT_FALSE(stopped);

    switch (c.end) {
      case End::kReset:
        client.Reset(id);
        // The reset has to travel through the client's output to reach the session; the other
        // three cases act on the session directly.
        client.Pump(*session);
        break;
      case End::kDeadline:
        session->ExpireDeadlines(*call->deadline());
        break;
      case End::kShutdown:
        session->CancelAll(h2::CancelReason::kServerShutdown);
        break;
      case End::kConnectionClosed:
        session.reset();
        break;
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(call->cancel_reason(), c.reason);
  }
}

TEST_F(SessionTest, MalformedRequestsGetTheirAnswer) {
  // Faults in the headers are answered before any call exists. Faults in the body are found after
  // the bidi call has started on its headers, hence callStarted: one body announces 10 bytes and
  // brings 3, the other has the compressed flag set.
  struct Case {
    const char* name;
    std::string path, body;
    std::map<std::string, std::string> overrides;
    std::map<std::string, std::string> expected;  // headers the response must carry
    bool callStarted;
  } cases[] = {
      {"GET", "/test.S/Call", "", {{":method", "GET"}}, {{":status", "405"}}, false},
      {"not gRPC",
       "/test.S/Call",
       "",
       {{"content-type", "application/json"}},
       {{":status", "415"}},
       false},
      {"unknown method",
       "/test.S/Nope",
       Prefixed("x"),
       {},
       {{":status", "200"}, {"grpc-status", "12"}, {"grpc-message", "unknown method /test.S/Nope"}},
       false},
      {"ends inside a message",
       "/test.S/Call",
       h2::MessagePrefix(10) + "abc",
       {},
       {{"grpc-status", "13"}, {"grpc-message", "the request ended inside a message"}},
       true},
      {"compressed",
       "/test.S/Call",
       std::string("\x01\0\0\0\x01z", 6),
       {},
       {{"grpc-status", "12"},
        {"grpc-message", "compressed messages are not supported (grpc-encoding identity only)"}},
       true},
  };
  // All cases run over the one session_, so each also shows that the malformed request before it
  // did not end the connection.
  for (const Case& c : cases) {
    size_t callsBefore = host_.calls.size();
    int32_t id = client_.Request(c.path, c.body, true, c.overrides);
    client_.Pump(*session_);
    const Response& response = client_.responses[id];
    EXPECT_TRUE(response.closed) << c.name;
    for (const auto& [name, value] : c.expected) {
      auto it = response.headers.find(name);
      ASSERT_NE(it, response.headers.end()) << c.name << ": no " << name;
      EXPECT_EQ(it->second, value) << c.name << ": " << name;
    }
    // Compared with the count before the request, since host_ keeps the calls of the earlier cases
    // too.
    ASSERT_EQ(host_.calls.size(), callsBefore + (c.callStarted ? 1 : 0)) << c.name;
    if (c.callStarted) {
      // A handler that is already running learns of the bad input through this reason; the client
      // gets its status without waiting for the handler.
      EXPECT_EQ(host_.calls.back()->cancel_reason(), h2::CancelReason::kInvalidInput) << c.name;
    }
  }
  // A malformed grpc-timeout is ignored, not fatal.
  client_.Request("/test.S/Call", Prefixed("x"), true, {{"grpc-timeout", "soon"}});
  client_.Pump(*session_);
  ASSERT_FALSE(host_.calls.empty());
  // The call starts as if no timeout had been sent.
  EXPECT_FALSE(host_.calls.back()->deadline().has_value());
  EXPECT_FALSE(host_.calls.back()->IsCancelled());
}

TEST_F(SessionTest, AHandlerThatDoesNotReadStopsTheClient) {
  // More than the 8 MiB stream window plus the 4 MiB a handler may leave unread.
  constexpr int kMessages = 16;
  std::string body;
  // Each message is 1 MiB plus its 5-byte header, 16777296 bytes in all, and is filled with its
  // own letter from 'a' to 'p' so that the order can be checked at the end.
  for (int i = 0; i < kMessages; ++i) body += Prefixed(std::string(1024 * 1024, char('a' + i)));
  int32_t id = client_.Request("/test.S/Call", body, true);
  client_.Pump(*session_);
  ASSERT_EQ(host_.calls.size(), 1u);
  // The session took messages while fewer than 4 MiB waited unread, then stopped returning
  // window: the client is stuck part-way.
  EXPECT_GT(client_.BodySent(id), 4u * 1024 * 1024);
  // If the whole body had been sent, unread messages would pile up in memory without a bound.
  EXPECT_LT(client_.BodySent(id), body.size());

  // The handler reads on its own thread; each read that frees room wakes the session.
  std::shared_ptr<h2::ServerCall> call = host_.calls[0];
  std::vector<std::string> read;
  // Read blocks until a message arrives, while new messages arrive only when this thread pumps, so
  // the two need separate threads. `read` belongs to the handler until join, and one letter per
  // message is enough to check the order.
  std::thread handler([&] {
    std::string message;
    while (call->Read(&message)) read.push_back(message.substr(0, 1));
  });
  int seen = 0;
  // The session and the client are driven from this thread alone; the handler thread touches only
  // the call and, through CallChanged, the host's counter.
  while (client_.BodySent(id) < body.size()) {
    std::unique_lock lock(host_.mu);
    // Comparing with `seen` also catches a change made while this thread was pumping, for which
    // the notification has already gone by.
    ASSERT_TRUE(host_.changed.wait_for(lock, 10s, [&] { return host_.changes > seen; }));
    seen = host_.changes;
    // Released before driving the session, so that the handler can report its next change in the
    // meantime.
    lock.unlock();
    // Makes the session look at the call again now that messages were read; the Pump after it
    // carries the returned window to the client and more of the body back.
    session_->Update(call.get());
    client_.Pump(*session_);
  }
  // The last Pump also delivered the end of the request, so the handler's Read returns false once
  // it has drained the rest.
  handler.join();
  ASSERT_EQ(read.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(read[i], std::string(1, char('a' + i)));
}

TEST_F(SessionTest, ResponsesCarryHeadersMessagesAndTrailers) {
  int32_t id = client_.Request("/test.S/Call", Prefixed("in"), true);
  client_.Pump(*session_);
  ASSERT_EQ(host_.calls.size(), 1u);
  h2::ServerCall& call = *host_.calls[0];
  std::string in;
  ASSERT_TRUE(call.Read(&in));
  EXPECT_EQ(in, "in");
  EXPECT_FALSE(call.Read(&in));  // the client closed its side
  ASSERT_TRUE(call.Write("one"));
  ASSERT_TRUE(call.Write(""));
  call.Finish({h2::StatusCode::kAborted, "50% done\n"});
  // RecordingHost only counts changes, so the test itself tells the session to pick up what was
  // written and the final status.
  session_->Update(&call);
  client_.Pump(*session_);
  const Response& response = client_.responses[id];
  EXPECT_TRUE(response.closed);
  // Code 0 is NO_ERROR: a call that fails with a gRPC status still closes its stream normally.
  EXPECT_EQ(response.closeCode, 0u);
  EXPECT_EQ(response.headers.at("content-type"), "application/grpc");
  // An empty message is still a message and takes its 5-byte header, so the data is 8 + 5 = 13
  // bytes.
  EXPECT_EQ(response.data, Prefixed("one") + Prefixed(""));
  EXPECT_EQ(response.headers.at("grpc-status"), "10");
  // Percent-encoding turns '%' into %25 and the line break into %0A, while the space stays as it
  // is.
  EXPECT_EQ(response.headers.at("grpc-message"), "50%25 done%0A");
  // Nothing can follow the trailers, so a Write after Finish reports failure.
  EXPECT_FALSE(call.Write("late"));
}

TEST_F(SessionTest, StreamsBeyondTheAnnouncedLimitAreRefused) {
  using namespace h2test;
  h2::SessionLimits limits;
  // The frames below are written by hand because an nghttp2 client would respect this limit and
  // hold back the second stream.
  limits.max_concurrent_streams = 1;
  RecordingHost host;
  h2::Session session(&methods_, limits, &host, &host);
  std::string drain;
  // Taken out first, so that `out` below holds only the answer to the client's frames.
  session.Produce(&drain, SIZE_MAX);  // the server's SETTINGS
  // Used for both streams. Neither HEADERS frame ends its stream, so stream 1 is still open and
  // fills the limit when stream 3 arrives.
  std::string block = Literal(":method", "POST") + Literal(":scheme", "http") +
                      Literal(":path", "/test.S/Call") + Literal(":authority", "localhost") +
                      Literal("content-type", "application/grpc");
  // A client that acknowledges the limit and then ignores it.
  session.Receive(std::string(kPreface) + Frame{kSettings, 0, 0, ""}.Encode() +
                  Frame{kSettings, 1, 0, ""}.Encode() +
                  Frame{kHeaders, kEndHeaders, 1, block}.Encode() +
                  Frame{kHeaders, kEndHeaders, 3, block}.Encode());
  std::string out;
  session.Produce(&out, SIZE_MAX);
  EXPECT_EQ(host.calls.size(), 1u);
  bool refused = false;
  // Walks the output frame by frame. A frame has a 9-byte header with the length in bytes 0 to 2,
  // the type in byte 3 and the stream id in bytes 5 to 8; the condition keeps these reads inside
  // the buffer.
  for (size_t at = 0; at + 9 <= out.size();) {
    size_t length = (size_t{uint8_t(out[at])} << 16) | (size_t{uint8_t(out[at + 1])} << 8) |
                    uint8_t(out[at + 2]);
    // Only the low 16 bits of the id are read, which is enough for streams 1 and 3.
    uint32_t stream = uint32_t{uint8_t(out[at + 8])} | uint32_t{uint8_t(out[at + 7])} << 8;
    if (uint8_t(out[at + 3]) == kRstStream && stream == 3) refused = true;
    // nghttp2 1.52 ends the whole connection for a limit the peer acknowledged.
    if (uint8_t(out[at + 3]) == kGoAway) refused = true;
    // Moves past the header and its payload: an RST_STREAM with its 4-byte payload advances by 13.
    at += 9 + length;
  }
  EXPECT_TRUE(refused);
}

}  // namespace
