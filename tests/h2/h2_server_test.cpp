// The transport driven by grpc++'s own client, over TLS with a client certificate and over
// plaintext: every call shape, large messages, status details, cancellation, deadlines,
// concurrency and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "h2_test_util.h"
#include "plugin.grpc.pb.h"

namespace h2test {
namespace {

// What handlers saw, for the test thread to wait on.
struct Probe {
  // Handlers run on the server's threads and take this lock before they change the fields below;
  // the test thread takes it in WaitFor.
  std::mutex mu;
  std::condition_variable changed;
  // Gate handlers between their entry and their release. maxRunning keeps the highest value
  // reached, while arrived counts entries to Block and Gate and never goes down.
  int running = 0;
  int maxRunning = 0;
  int arrived = 0;
  // Stays true once set, so a Gate call that arrives after Release passes without waiting.
  bool released = false;
  // One entry for each Bidi or Block handler that saw its call cancelled, in the order they
  // noticed.
  std::vector<h2::CancelReason> cancelReasons;
  std::vector<bool> hadDeadline;

  // Waits up to 10 s for `condition` (checked under the lock).
  template <typename Condition>
  bool WaitFor(Condition condition) {
    // The wait evaluates `condition` with mu held, so a condition may read the fields directly but
    // must not lock mu again. The result is the condition's last value: false means the 10 s ran
    // out.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, condition);
  }
  void Release() {
    std::lock_guard lock(mu);
    // Set under the lock, so that a Gate handler cannot check the flag, miss the change and then
    // sleep through the notification.
    released = true;
    // Several Gate handlers can be waiting on the same variable, so waking just one would leave
    // the rest to their timeout.
    changed.notify_all();
  }
};

// Builds the handlers the tests call. Several lambdas keep the raw `probe` pointer, so the probe
// has to outlive any server started with this table.
h2::MethodTable TestMethods(Probe* probe) {
  h2::MethodTable methods;
  methods.AddUnary("/test.Echo/Unary",
                   [](h2::ServerCall&, std::string_view request, std::string* response) {
                     *response = request;
                     return h2::GrpcStatus::Ok();
                   });
  methods.AddUnary("/test.Echo/Fail", [](h2::ServerCall&, std::string_view request, std::string*) {
    // The request text becomes the status message, which lets a test choose exactly what has to
    // survive the trip in grpc-message.
    return h2::GrpcStatus{h2::StatusCode::kFailedPrecondition, std::string(request)};
  });
  methods.AddServerStreaming("/test.Echo/Stream",
                             [](h2::ServerCall& call, std::string_view request) {
                               // The request is the number of messages in decimal, "300" for 300
                               // of them; std::stoi throws on text that does not start with a
                               // number.
                               int count = std::stoi(std::string(request));
                               for (int i = 0; i < count; ++i) {
                                 // A false Write means the call is over, so producing the
                                 // remaining messages would be wasted work.
                                 if (!call.Write("message " + std::to_string(i))) {
                                   return h2::GrpcStatus{h2::StatusCode::kCancelled, "gone"};
                                 }
                               }
                               return h2::GrpcStatus::Ok();
                             });
  methods.AddBidiStreaming("/test.Echo/Bidi", [probe](h2::ServerCall& call) {
    std::string message;
    int count = 0;
    // Read returns false both when the client has closed its side and when the call was cancelled;
    // the IsCancelled check after the loop tells the two apart.
    while (call.Read(&message)) {
      ++count;
      if (!call.Write("echo " + message)) break;
    }
    if (call.IsCancelled()) {
      std::lock_guard lock(probe->mu);
      probe->cancelReasons.push_back(call.cancel_reason());
      probe->changed.notify_all();
      return h2::GrpcStatus{h2::StatusCode::kCancelled, "cancelled"};
    }
    // Sent after the client's half-close, which shows that the server can still write then. Twenty
    // messages read give "read 20" as the last response.
    call.Write("read " + std::to_string(count));
    return h2::GrpcStatus::Ok();
  });
  // Waits until cancelled and records why.
  methods.AddUnary("/test.Echo/Block",
                   [probe](h2::ServerCall& call, std::string_view, std::string*) {
                     {
                       // The inner scope gives the lock back before the long wait below; holding
                       // it would keep the test thread from ever seeing `arrived` change.
                       std::lock_guard lock(probe->mu);
                       ++probe->arrived;
                       probe->hadDeadline.push_back(call.deadline().has_value());
                       probe->changed.notify_all();
                     }
                     // Carries the signal from whichever thread cancels the call to this one. The
                     // 20 s limit keeps a cancellation that never comes from hanging the run.
                     std::promise<void> cancelled;
                     call.OnCancel([&cancelled] { cancelled.set_value(); });
                     bool seen = cancelled.get_future().wait_for(20s) == std::future_status::ready;
                     std::lock_guard lock(probe->mu);
                     // Nothing is recorded after a timeout, so a test waiting for one reason fails
                     // instead of reading a made-up one.
                     if (seen) probe->cancelReasons.push_back(call.cancel_reason());
                     probe->changed.notify_all();
                     return h2::GrpcStatus{h2::StatusCode::kCancelled, "cancelled"};
                   });
  // Runs until the test releases it, counting how many run at once.
  methods.AddUnary("/test.Echo/Gate",
                   [probe](h2::ServerCall& call, std::string_view request, std::string* response) {
                     std::unique_lock lock(probe->mu);
                     ++probe->arrived;
                     // The increment comes first, so this handler counts itself: entering while
                     // one other runs compares the old maximum with 2.
                     probe->maxRunning = std::max(probe->maxRunning, ++probe->running);
                     probe->changed.notify_all();
                     // Waiting gives up the lock, which lets other Gate handlers enter and be
                     // counted; it is held again when the wait returns, as the decrement needs.
                     probe->changed.wait_for(lock, 20s, [&] { return probe->released; });
                     --probe->running;
                     *response = request;
                     // A call cancelled while it was held at the gate ends as cancelled, although
                     // the response has already been filled in.
                     return call.IsCancelled() ? h2::GrpcStatus{h2::StatusCode::kCancelled, ""}
                                               : h2::GrpcStatus::Ok();
                   });
  return methods;
}

// Runs each TEST_P twice, with the parameter true for TLS and false for plaintext. A test calls
// Start first, then Channel, and watches the handlers through probe_.
class H2ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  // Made for plaintext runs too, because Channel and the raw client are handed the client
  // credentials in both modes.
  void SetUp() override { credentials_ = Credentials::Make(); }

  bool tls() const { return GetParam(); }

  // Left to each test instead of SetUp, since some need their own limits. It has to run before
  // Channel, which asks the running server for its port.
  void Start(h2::SessionLimits limits = {}) {
    h2::ServerOptions options;
    // Left unset for plaintext, which is how the server is told not to use TLS.
    if (tls()) options.tls = credentials_.server;
    options.limits = limits;
    auto server = h2::Server::Start(TestMethods(&probe_), options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
  }

  std::shared_ptr<grpc::Channel> Channel() {
    // The CA is passed only under TLS; a null pointer takes its place for a plaintext connection.
    return Dial(server_->port(), tls() ? credentials_.ca.get() : nullptr, &credentials_.client);
  }

  Credentials credentials_;
  Probe probe_;
  // Declared last and so destroyed first, while the probe_ that its handlers point to still
  // exists.
  std::unique_ptr<h2::Server> server_;
};

// Gives the two runs readable names, so a failure shows up as Transport/H2ServerTest.<test>/Tls or
// /Plaintext instead of /0 or /1.
INSTANTIATE_TEST_SUITE_P(Transport, H2ServerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tls" : "Plaintext"; });

TEST_P(H2ServerTest, UnaryEchoesIncludingEmptyAndBinaryMessages) {
  Start();
  auto channel = Channel();
  // The binary case passes its length of 3 explicitly: built from the bare literal, the string
  // would end at the leading zero byte and be empty.
  for (std::string request : {std::string("hello"), std::string(), std::string("\0\xff\x01", 3)}) {
    // A start value no request uses, so that an empty response can be told from one that was never
    // stored.
    std::string response = "unset";
    grpc::Status status = Unary(channel, "/test.Echo/Unary", request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response, request);
  }
}

TEST_P(H2ServerTest, TwelveMebibyteMessagesBothWays) {
  Start();
  std::string request(12 * 1024 * 1024, '\0');
  // The multiple of 7 repeats every 256 bytes, and i / 4096 shifts the pattern by one for each 4
  // KiB block: byte 0 is 0 and byte 4096 is 1. Blocks that are swapped, lost or repeated therefore
  // show up as a difference.
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 7 + i / 4096);
  std::string response;
  grpc::Status status = Unary(Channel(), "/test.Echo/Unary", request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two 12 MiB strings.
  EXPECT_TRUE(response == request) << "response of " << response.size() << " bytes differs";
}

TEST_P(H2ServerTest, ServerStreamingDeliversEveryMessageInOrder) {
  Start();
  auto context = Context();
  auto reader = OpenServerStream(Channel(), "/test.Echo/Stream", "300", context.get());
  grpc::ByteBuffer buffer;
  int count = 0;
  while (reader->Read(&buffer)) {
    // The number in the text catches a lost, repeated or reordered message at the place it
    // happens; the total after the loop catches a stream that stops early.
    EXPECT_EQ(FromBuffer(buffer), "message " + std::to_string(count));
    ++count;
  }
  grpc::Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(count, 300);
}

TEST_P(H2ServerTest, BidiStreamEchoesUntilTheClientCloses) {
  Start();
  auto context = Context();
  const std::string method = "/test.Echo/Bidi";
  auto stream = OpenBidi(Channel(), method, context.get());
  grpc::ByteBuffer buffer;
  // Each echo is read before the next message is written, so the handler must answer while the
  // client's side is still open. A server that waited for the end of the request would block here.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(stream->Write(ToBuffer("m" + std::to_string(i))));
    ASSERT_TRUE(stream->Read(&buffer));
    EXPECT_EQ(FromBuffer(buffer), "echo m" + std::to_string(i));
  }
  // Ends the handler's Read loop, which then sends its count and returns OK.
  ASSERT_TRUE(stream->WritesDone());
  ASSERT_TRUE(stream->Read(&buffer));
  EXPECT_EQ(FromBuffer(buffer), "read 20");
  // The end of the stream has to be read before Finish reports the status.
  EXPECT_FALSE(stream->Read(&buffer));
  grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_P(H2ServerTest, ErrorsArriveWithTheirCodeAndMessage) {
  Start();
  auto channel = Channel();
  // The last two cases differ in where the path is unknown, in the method or in the service; both
  // get the same code and a message naming the full path.
  struct Case {
    std::string method, request;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"/test.Echo/Fail", "plain words", grpc::FAILED_PRECONDITION, "plain words"},
      // grpc-message is percent-encoded on the wire: '%', line breaks, UTF-8.
      {"/test.Echo/Fail", "100% sure\nnext line: größer", grpc::FAILED_PRECONDITION,
       "100% sure\nnext line: größer"},
      {"/test.Echo/Missing", "x", grpc::UNIMPLEMENTED, "unknown method /test.Echo/Missing"},
      {"/test.Other/Unary", "x", grpc::UNIMPLEMENTED, "unknown method /test.Other/Unary"},
  };
  // All cases share one channel, so each one also shows that the error before it ended its own
  // call only.
  for (const Case& c : cases) {
    grpc::Status status = Unary(channel, c.method, c.request, nullptr);
    EXPECT_EQ(status.error_code(), c.code) << c.method;
    EXPECT_EQ(status.error_message(), c.message) << c.method;
  }
  // The connection is still good after every error.
  std::string response;
  EXPECT_TRUE(Unary(channel, "/test.Echo/Unary", "after", &response).ok());
}

TEST_P(H2ServerTest, CompressedAndOversizedMessagesAreRefused) {
  h2::SessionLimits limits;
  // 1 MiB, or 1048576 bytes. The limit is inclusive: 1048577 bytes are refused below and exactly
  // 1048576 are echoed.
  limits.max_message_bytes = 1024 * 1024;
  Start(limits);
  auto channel = Channel();
  auto compressed = Context();
  // The message is 4096 equal bytes so that gzip really shrinks it; gRPC sends a message
  // uncompressed when compressing does not make it smaller.
  compressed->set_compression_algorithm(GRPC_COMPRESS_GZIP);
  grpc::Status status =
      Unary(channel, "/test.Echo/Unary", std::string(4096, 'a'), nullptr, compressed.get());
  EXPECT_EQ(status.error_code(), grpc::UNIMPLEMENTED);
  EXPECT_NE(status.error_message().find("compressed messages are not supported"), std::string::npos)
      << status.error_message();

  status =
      Unary(channel, "/test.Echo/Unary", std::string(limits.max_message_bytes + 1, 'b'), nullptr);
  EXPECT_EQ(status.error_code(), grpc::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "received message larger than max (1048577 vs. 1048576)");

  std::string response;
  // The largest allowed message goes over the same channel after both refusals, so it checks the
  // boundary and that the channel still works.
  status =
      Unary(channel, "/test.Echo/Unary", std::string(limits.max_message_bytes, 'c'), &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.size(), limits.max_message_bytes);
}

TEST_P(H2ServerTest, ClientCancellationReachesTheHandler) {
  Start();
  auto channel = Channel();
  grpc::ClientContext context;
  // Unary blocks until the call ends, so it runs on another thread while this one cancels it.
  auto call = std::async(std::launch::async, [&] {
    return Unary(channel, "/test.Echo/Block", "x", nullptr, &context);
  });
  // Cancelling before the handler has arrived could end the call without it ever running, and then
  // no reason would be recorded.
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.arrived == 1; }));
  context.TryCancel();
  EXPECT_EQ(call.get().error_code(), grpc::CANCELLED);
  // The client gets its CANCELLED status without waiting for the server, so the handler may record
  // its reason only later.
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.cancelReasons.size() == 1; }));
  EXPECT_EQ(probe_.cancelReasons[0], h2::CancelReason::kPeerCancelled);
}

TEST_P(H2ServerTest, ALostConnectionCancelsItsCalls) {
  Start();
  // A raw client is used because the connection must vanish without the RST_STREAM or GOAWAY that
  // a full client could send first.
  auto raw = RawClient::Connect(server_->port(), &credentials_.client, tls());
  ASSERT_NE(raw, nullptr);
  std::string block = Literal(":method", "POST") + Literal(":scheme", "https") +
                      Literal(":path", "/test.Echo/Block") + Literal(":authority", "localhost") +
                      Literal("content-type", "application/grpc");
  // Preface, empty SETTINGS, the request headers on stream 1, then a one-byte message that ends
  // the stream. The message must be complete, since a unary handler does not start before it.
  ASSERT_TRUE(raw->Send(std::string(kPreface) + Frame{kSettings, 0, 0, ""}.Encode() +
                        Frame{kHeaders, kEndHeaders, 1, block}.Encode() +
                        Frame{kData, kEndStream, 1, h2::MessagePrefix(1) + "x"}.Encode()));
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.arrived == 1; }));
  raw.reset();  // the socket closes without a word
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.cancelReasons.size() == 1; }));
  EXPECT_EQ(probe_.cancelReasons[0], h2::CancelReason::kConnectionClosed);
}

TEST_P(H2ServerTest, DeadlineEndsTheCallAndCancelsTheHandler) {
  Start();
  // Connected first, so that the short deadline is spent on the call, not on a slow handshake.
  auto channel = Channel();
  ASSERT_TRUE(Unary(channel, "/test.Echo/Unary", "warm", nullptr).ok());
  auto context = Context(300ms);
  // Block would wait up to 20 s by itself, so a return after about 300 ms can only come from the
  // deadline.
  grpc::Status status = Unary(channel, "/test.Echo/Block", "x", nullptr, context.get());
  EXPECT_EQ(status.error_code(), grpc::DEADLINE_EXCEEDED);
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.cancelReasons.size() == 1; }));
  ASSERT_EQ(probe_.hadDeadline.size(), 1u);
  // Shows that the client's timeout reached the handler as a deadline and was not enforced by the
  // client alone.
  EXPECT_TRUE(probe_.hadDeadline[0]);
  // Server and client keep the same time: whichever notices first ends the call.
  EXPECT_TRUE(probe_.cancelReasons[0] == h2::CancelReason::kDeadlineExceeded ||
              probe_.cancelReasons[0] == h2::CancelReason::kPeerCancelled);
}

TEST_P(H2ServerTest, CallsOfOneConnectionRunConcurrently) {
  Start();
  auto channel = Channel();
  constexpr int kCalls = 10;  // Terraform's default parallelism
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&channel, i] {
      std::string response;
      // Each call sends its own number, so a response delivered to the wrong call turns into an
      // INTERNAL error.
      grpc::Status status = Unary(channel, "/test.Echo/Gate", std::to_string(i), &response);
      if (status.ok() && response != std::to_string(i)) return grpc::Status(grpc::INTERNAL, "");
      return status;
    }));
  }
  // Every handler is in progress at once before any may finish.
  EXPECT_TRUE(probe_.WaitFor([&] { return probe_.running == kCalls; }));
  // Released only after the wait above. An earlier release would let handlers finish one by one
  // and prove nothing about overlap.
  probe_.Release();
  for (auto& call : calls) EXPECT_TRUE(call.get().ok());
  EXPECT_EQ(probe_.maxRunning, kCalls);
}

// A client may send the one request of a unary or server-streaming call and leave its side
// open: the handler runs on the message, as grpc-go's does, and answers.
TEST_P(H2ServerTest, OneRequestCallsAnswerWithoutWaitingForTheClientsEnd) {
  Start();
  auto channel = Channel();
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> requests;
    bool writesDone;
    grpc::StatusCode code;
    std::vector<std::string> responses;
  } cases[] = {
      {"unary, side left open", "/test.Echo/Unary", {"ping"}, false, grpc::OK, {"ping"}},
      {"unary, side closed", "/test.Echo/Unary", {"ping"}, true, grpc::OK, {"ping"}},
      {"server streaming, side left open",
       "/test.Echo/Stream",
       {"2"},
       false,
       grpc::OK,
       {"message 0", "message 1"}},
      {"unary without a message", "/test.Echo/Unary", {}, true, grpc::INTERNAL, {}},
  };
  for (const Case& c : cases) {
    // Bounds a server that waits for the client's end: the Read loop would then stop at the
    // deadline, and the status would differ from the expected one.
    auto context = Context(10s);
    // A bidi stream is used even for unary methods, because it leaves the half-close to the test;
    // a normal unary call closes its side by itself.
    auto stream = OpenBidi(channel, c.method, context.get());
    for (const std::string& request : c.requests) ASSERT_TRUE(stream->Write(ToBuffer(request)));
    // The case without a message has to close its side: until then the server cannot know that no
    // message will follow.
    if (c.writesDone) stream->WritesDone();
    std::vector<std::string> responses;
    grpc::ByteBuffer buffer;
    while (stream->Read(&buffer)) responses.push_back(FromBuffer(buffer));
    grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    EXPECT_EQ(responses, c.responses) << c.name;
  }
}

// Counts the threads of the whole process, client and server together, from a line such as
// "Threads: 12". Returns -1 where there is no such line, as on systems without /proc.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Calls whose request is complete but whose stream never ends, on several connections: each is
// answered, and none keeps a thread once answered.
TEST_P(H2ServerTest, NeverEndingStreamsHoldNoThread) {
  Start();
  constexpr int kConnections = 2;
  constexpr int kCallsEach = 50;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kConnections; ++i) channels.push_back(Channel());
  // The channels' own threads start with their first call.
  for (auto& channel : channels) ASSERT_TRUE(Unary(channel, "/test.Echo/Unary", "", nullptr).ok());
  const int before = ThreadCount();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>>
      streams;
  const std::string method = "/test.Echo/Unary";
  for (auto& channel : channels) {
    for (int i = 0; i < kCallsEach; ++i) {
      // The context is stored before the stream that points to it. Growing the vector moves only
      // the unique_ptr, so that pointer stays valid, and `streams`, declared later, is destroyed
      // first.
      contexts.push_back(Context(10s));
      streams.push_back(OpenBidi(channel, method, contexts.back().get()));
      ASSERT_TRUE(streams.back()->Write(ToBuffer("open " + std::to_string(i))));
    }
  }
  int answered = 0;
  for (auto& stream : streams) {
    grpc::ByteBuffer buffer;
    if (stream->Read(&buffer)) ++answered;
  }
  // With 2 * 50 = 100 streams still open, one thread per stream would go far beyond the 16 extra
  // threads allowed below.
  EXPECT_EQ(answered, kConnections * kCallsEach);
  // The handler threads kept idle for later calls, nothing per open stream (threads started
  // for a burst of calls end soon after their call).
  EXPECT_TRUE(Eventually([&] { return ThreadCount() - before <= 16; }))
      << ThreadCount() - before << " threads more than before";
  // None of these streams was half-closed, so each is cancelled before Finish collects its status.
  // Index i matches in both vectors because they were filled in pairs.
  for (size_t i = 0; i < streams.size(); ++i) {
    contexts[i]->TryCancel();
    streams[i]->Finish();
  }
}

TEST_P(H2ServerTest, ConcurrentStreamLimitIsAnnouncedAndHeld) {
  h2::SessionLimits limits;
  limits.max_concurrent_streams = 2;
  Start(limits);
  auto channel = Channel();
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&channel] {
      return Unary(channel, "/test.Echo/Gate", "x", nullptr);
    }));
  }
  // Two calls fill the limit and wait at the gate; the other two cannot start until one of these
  // ends.
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.running == 2; }));
  probe_.Release();
  for (auto& call : calls) EXPECT_TRUE(call.get().ok());
  EXPECT_EQ(probe_.maxRunning, 2);
  // All four handlers ran, so the calls over the limit were delayed and not refused.
  EXPECT_EQ(probe_.arrived, 4);
}

TEST_P(H2ServerTest, GeneratedStubsInteroperate) {
  // Uses its own table instead of Start, so that generated stubs and protobuf messages meet
  // handlers registered by path. An Empty without fields serializes to zero bytes, so this also
  // sends an empty message each way.
  h2::MethodTable methods;
  methods.AddUnary("/plugin.GRPCController/Shutdown",
                   [](h2::ServerCall&, std::string_view request, std::string* response) {
                     ::plugin::Empty empty;
                     if (!empty.ParseFromArray(request.data(), static_cast<int>(request.size()))) {
                       return h2::GrpcStatus{h2::StatusCode::kInvalidArgument, "bad Empty"};
                     }
                     *response = empty.SerializeAsString();
                     return h2::GrpcStatus::Ok();
                   });
  methods.AddServerStreaming("/plugin.GRPCStdio/StreamStdio",
                             [](h2::ServerCall& call, std::string_view) {
                               ::plugin::StdioData data;
                               data.set_channel(::plugin::StdioData::STDERR);
                               data.set_data("line\n");
                               call.Write(data.SerializeAsString());
                               return h2::GrpcStatus::Ok();
                             });
  h2::ServerOptions options;
  if (tls()) options.tls = credentials_.server;
  auto server = h2::Server::Start(std::move(methods), options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto channel =
      Dial(server.value()->port(), tls() ? credentials_.ca.get() : nullptr, &credentials_.client);

  ::plugin::Empty request, response;
  auto context = Context();
  grpc::Status status =
      ::plugin::GRPCController::NewStub(channel)->Shutdown(context.get(), request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();

  auto streamContext = Context();
  auto reader = ::plugin::GRPCStdio::NewStub(channel)->StreamStdio(streamContext.get(), request);
  ::plugin::StdioData data;
  ASSERT_TRUE(reader->Read(&data));
  EXPECT_EQ(data.channel(), ::plugin::StdioData::STDERR);
  EXPECT_EQ(data.data(), "line\n");
  EXPECT_FALSE(reader->Read(&data));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_P(H2ServerTest, ShutdownLetsCallsInProgressFinishAndStopsAccepting) {
  Start();
  auto channel = Channel();
  auto call = std::async(std::launch::async, [&] {
    std::string response;
    return Unary(channel, "/test.Echo/Gate", "in flight", &response);
  });
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.running == 1; }));
  // Read before the other thread starts Shutdown, and needed afterwards to dial the same port.
  const int port = server_->port();
  // Shutdown waits for calls in progress, so it gets its own thread while this one opens the gate.
  // Whichever of the two happens first, the call has to succeed.
  auto shutdown = std::async(std::launch::async, [&] { server_->Shutdown(10s); });
  probe_.Release();
  grpc::Status status = call.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  shutdown.get();

  // Dialled only after Shutdown has returned. The 2 s deadline bounds the attempt if the client
  // keeps trying to connect.
  auto late = Dial(port, tls() ? credentials_.ca.get() : nullptr, &credentials_.client);
  auto context = Context(2s);
  EXPECT_FALSE(Unary(late, "/test.Echo/Unary", "late", nullptr, context.get()).ok());
}

TEST_P(H2ServerTest, ShutdownCancelsStreamsThatOutliveTheGrace) {
  Start();
  auto context = Context();
  const std::string method = "/test.Echo/Bidi";
  auto stream = OpenBidi(Channel(), method, context.get());
  grpc::ByteBuffer buffer;
  ASSERT_TRUE(stream->Write(ToBuffer("open")));
  ASSERT_TRUE(stream->Read(&buffer));  // the handler is running and waits for more
  // The handler sits in Read and the client never closes its side, so the 100 ms grace is bound to
  // run out and the call has to be cancelled.
  server_->Shutdown(100ms);
  ASSERT_EQ(probe_.cancelReasons.size(), 1u);  // Shutdown waited for the handler
  EXPECT_EQ(probe_.cancelReasons[0], h2::CancelReason::kServerShutdown);
  EXPECT_FALSE(stream->Read(&buffer));
  EXPECT_FALSE(stream->Finish().ok());
}

}  // namespace
}  // namespace h2test
