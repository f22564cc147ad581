// Peers the server must refuse or cut off while it goes on serving its real client: missing,
// foreign or plaintext credentials, garbage, stalled handshakes, connect floods, too many
// connections, and a client with the right certificate that floods header blocks or breaks the
// protocol. Failures reach on_failure, a few records for any number of them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <mutex>

#include "h2_test_util.h"

namespace h2test {
namespace {

// What on_failure heard, for the test thread; shared with the sink, which may outlive a test
// case that failed before it could stop its server.
struct Reports : std::enable_shared_from_this<Reports> {
  std::mutex mu;
  std::vector<h2::FailureReport> got;

  std::function<void(const h2::FailureReport&)> Sink() {
    return [self = shared_from_this()](const h2::FailureReport& report) {
      std::lock_guard lock(self->mu);
      self->got.push_back(report);
    };
  }
  std::vector<h2::FailureReport> Get() {
    std::lock_guard lock(mu);
    return got;
  }
  size_t Total() {
    size_t total = 0;
    for (const auto& r : Get()) total += r.count;
    return total;
  }
};

h2::MethodTable EchoMethods() {
  h2::MethodTable methods;
  methods.AddUnary("/test.Echo/Unary",
                   [](h2::ServerCall&, std::string_view request, std::string* response) {
                     *response = request;
                     return h2::GrpcStatus::Ok();
                   });
  return methods;
}

class HostilePeerTest : public ::testing::Test {
 protected:
  // The server and the floods share this process's descriptors; the provider raises its soft
  // limit to the hard one as well.
  static void SetUpTestSuite() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  void SetUp() override { credentials_ = Credentials::Make(); }

  void Start(bool tls, h2::ServerOptions options = {}) {
    if (tls) options.tls = credentials_.server;
    auto server = h2::Server::Start(EchoMethods(), options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
    tls_ = tls;
  }

  // A call from the legitimate client on a fresh connection.
  grpc::Status GoodCall() {
    auto channel =
        Dial(server_->port(), tls_ ? credentials_.ca.get() : nullptr, &credentials_.client);
    std::string response;
    auto context = Context(10s);
    grpc::Status status =
        Unary(channel, "/test.Echo/Unary", "still here", &response, context.get());
    if (status.ok() && response != "still here") return {grpc::INTERNAL, "wrong echo"};
    return status;
  }

  void ServerStatsLine(const char* name, size_t calls, size_t connects) {
    h2::ServerStats stats = server_->stats();
    std::printf(
        "%s: %zu calls during %zu connects; accepted %zu, refused %zu, evicted %zu, "
        "handshake failures %zu\n",
        name, calls, connects, stats.accepted, stats.refused, stats.evicted,
        stats.handshake_failures);
  }

  Credentials credentials_;
  std::unique_ptr<h2::Server> server_;
  bool tls_ = false;
};

TEST_F(HostilePeerTest, TlsPortRefusesEveryPeerWithoutTheClientCertificate) {
  Start(true);
  twtest::Identity stranger = twtest::MakeClientIdentity();
  struct Case {
    const char* name;
    std::function<bool()> refused;  // true when the peer got nowhere
  } cases[] = {
      {"grpc++ without a client certificate",
       [&] {
         auto channel = Dial(server_->port(), credentials_.ca.get(), nullptr);
         auto context = Context(5s);
         return !Unary(channel, "/test.Echo/Unary", "x", nullptr, context.get()).ok();
       }},
      {"grpc++ with another certificate",
       [&] {
         auto channel = Dial(server_->port(), credentials_.ca.get(), &stranger);
         auto context = Context(5s);
         return !Unary(channel, "/test.Echo/Unary", "x", nullptr, context.get()).ok();
       }},
      {"grpc++ in plaintext",
       [&] {
         auto channel = Dial(server_->port(), nullptr, nullptr);
         auto context = Context(5s);
         return !Unary(channel, "/test.Echo/Unary", "x", nullptr, context.get()).ok();
       }},
      {"TLS with the certificate but without ALPN h2",
       [&] {
         return RawClient::Connect(server_->port(), &credentials_.client, true, "\x08http/1.1") ==
                nullptr;
       }},
      {"TLS without a certificate",
       [&] { return RawClient::Connect(server_->port(), nullptr, true) == nullptr; }},
      {"garbage bytes",
       [&] {
         auto raw = RawClient::Connect(server_->port(), nullptr, false);
         if (raw == nullptr) return true;
         raw->Send(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n") + std::string(4096, '\x16'));
         return raw->ReadUntilClosed();
       }},
  };
  for (const Case& c : cases) {
    size_t before = server_->stats().handshake_failures;
    EXPECT_TRUE(c.refused()) << c.name;
    EXPECT_TRUE(Eventually([&] { return server_->stats().handshake_failures > before; })) << c.name;
    grpc::Status status = GoodCall();
    EXPECT_TRUE(status.ok()) << c.name << ": " << status.error_message();
  }
}

// As the provider starts the server: certificate, key and client authority handed over parsed,
// with no PEM beside them to fall back on.
TEST_F(HostilePeerTest, ParsedCredentialsAdmitTheClientAndNoOneElse) {
  auto parse = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::shared_ptr<X509> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
    BIO_free(bio);
    EXPECT_NE(cert, nullptr);
    return cert;
  };
  h2::TlsCredentials& server = credentials_.server;
  BIO* bio = BIO_new_mem_buf(server.private_key_pem.data(), -1);
  server.private_key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  ASSERT_NE(server.private_key, nullptr);
  server.certificate = parse(server.certificate_pem);
  server.client_authorities = {parse(server.client_ca_pem)};
  server.certificate_pem.clear();
  server.private_key_pem.clear();
  server.client_ca_pem.clear();
  Start(true);

  grpc::Status status = GoodCall();
  EXPECT_TRUE(status.ok()) << status.error_message();
  twtest::Identity stranger = twtest::MakeClientIdentity();
  EXPECT_EQ(RawClient::Connect(server_->port(), &stranger, true), nullptr);
  EXPECT_EQ(RawClient::Connect(server_->port(), nullptr, true), nullptr);
  status = GoodCall();
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(HostilePeerTest, PlaintextPortClosesOnAnythingButHttp2) {
  Start(false);
  for (const std::string& bytes :
       {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),  // a ClientHello's start
        std::string(kPreface).substr(0, 10) + std::string(100, 'z')}) {
    auto raw = RawClient::Connect(server_->port(), nullptr, false);
    ASSERT_NE(raw, nullptr);
    raw->Send(bytes);
    EXPECT_TRUE(raw->ReadUntilClosed());
    EXPECT_TRUE(GoodCall().ok());
  }
}

TEST_F(HostilePeerTest, StalledHandshakesTimeOutAndMakeRoomForTheRealClient) {
  h2::ServerOptions options;
  options.max_silent_connections = 4;
  options.handshake_timeout = 500ms;
  Start(true, options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(RawClient::Connect(server_->port(), nullptr, false));  // TCP only, silent
    ASSERT_NE(idle.back(), nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return server_->stats().accepted == 4; }));
  // The silent ones fill their bound: the real client evicts one.
  EXPECT_TRUE(GoodCall().ok());
  EXPECT_EQ(server_->stats().evicted, 1u);
  // The others are closed when their handshake time runs out.
  for (auto& raw : idle) EXPECT_TRUE(raw->ReadUntilClosed());
  EXPECT_EQ(server_->stats().refused, 0u);
}

TEST_F(HostilePeerTest, HandshakesUnderWayAreNeverEvictedForNewerConnections) {
  h2::ServerOptions options;
  options.max_handshakes = 2;
  options.max_silent_connections = 2;
  options.handshake_timeout = 3s;
  Start(true, options);
  // Two peers that started a handshake and stall in it hold both places; silent newcomers and
  // a third speaker are turned away, not them.
  std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(RawClient::Connect(server_->port(), nullptr, false));
    ASSERT_NE(stalled.back(), nullptr);
    ASSERT_TRUE(stalled.back()->Send(hello));
  }
  ASSERT_TRUE(Eventually([&] { return server_->stats().handshakes == 2; }));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(RawClient::Connect(server_->port(), nullptr, false));
    ASSERT_NE(silent.back(), nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return server_->stats().evicted == 4; }));
  auto third = RawClient::Connect(server_->port(), nullptr, false);
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(third->Send(hello));
  EXPECT_TRUE(third->ReadUntilClosed());
  EXPECT_EQ(server_->stats().handshake_failures, 1u);  // the third, at the handshake limit
  EXPECT_EQ(server_->stats().handshakes, 2u);
  // Once their time is up the stalled handshakes go, and the real client gets in.
  for (auto& s : stalled) EXPECT_TRUE(s->ReadUntilClosed());
  EXPECT_TRUE(GoodCall().ok());
}

// The host connects right after the handshake line, while anyone on the machine may be
// connecting to the same, predictable port.
TEST_F(HostilePeerTest, ConnectFloodsDoNotKeepTheRealClientOut) {
  struct Case {
    const char* name;
    ConnectFlood::Kind kind;
  } cases[] = {
      {"silent connections", ConnectFlood::Kind::kSilent},
      {"connections closed at once", ConnectFlood::Kind::kCloseAtOnce},
  };
  for (const Case& c : cases) {
    auto reports = std::make_shared<Reports>();
    h2::ServerOptions options;
    options.on_failure = reports->Sink();
    Start(true, options);
    size_t calls = 0;
    size_t connects = 0;
    {
      ConnectFlood flood([port = server_->port()] { return port; }, c.kind);
      ASSERT_TRUE(Eventually([&] { return flood.connects() > 2000; })) << c.name;
      const auto until = std::chrono::steady_clock::now() + 3s;
      while (std::chrono::steady_clock::now() < until) {
        grpc::Status status = GoodCall();
        ASSERT_TRUE(status.ok()) << c.name << ", call " << calls << ": " << status.error_message();
        ++calls;
      }
      connects = flood.connects();
    }
    server_->Shutdown(0ms);
    ServerStatsLine(c.name, calls, connects);
    // Thousands of failures, one record at once and one with the count when serving ended
    // (the interval is 10 s).
    EXPECT_LE(reports->Get().size(), 2u) << c.name;
    EXPECT_GT(reports->Total(), 100u) << c.name;
    server_.reset();
  }
}

TEST_F(HostilePeerTest, AuthenticatedConnectionsBeyondTheLimitAreRefused) {
  h2::ServerOptions options;
  options.max_connections = 2;
  Start(true, options);
  std::vector<std::unique_ptr<RawClient>> peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(RawClient::Connect(server_->port(), &credentials_.client, true));
    ASSERT_NE(peers.back(), nullptr);
    ASSERT_TRUE(peers.back()->Send(std::string(kPreface) + Frame{kSettings, 0, 0, ""}.Encode()));
    ASSERT_TRUE(peers.back()->ReadUntilSettingsAck());
  }
  auto third = RawClient::Connect(server_->port(), &credentials_.client, true);
  EXPECT_EQ(third, nullptr);
  EXPECT_EQ(server_->stats().refused, 1u);
  peers.clear();
  ASSERT_TRUE(Eventually([&] { return server_->stats().open == 0; }));
  EXPECT_TRUE(GoodCall().ok());
}

// The start of a request whose header block never ends.
std::string OpenHeaderBlock() {
  std::string block = Literal(":method", "POST") + Literal(":scheme", "https") +
                      Literal(":path", "/test.Echo/Unary") + Literal(":authority", "localhost") +
                      Literal("content-type", "application/grpc");
  return std::string(kPreface) + Frame{kSettings, 0, 0, ""}.Encode() +
         Frame{kHeaders, 0, 1, block}.Encode();
}

TEST_F(HostilePeerTest, HeaderFloodsFromAnAuthenticatedPeerAreCutOffAndMemoryReturns) {
  Start(true);
  struct Case {
    const char* name;
    std::string opening;
    std::function<std::string(int)> next;  // the i-th frame of the flood
    uint32_t goAwayCode;
  } cases[] = {
      {"endless CONTINUATION frames of 16 KiB", OpenHeaderBlock(),
       [](int i) {
         std::string payload;
         while (payload.size() < 16000) {
           payload += Literal("x-flood-" + std::to_string(i) + "-" + std::to_string(payload.size()),
                              std::string(100, 'v'));
         }
         return Frame{kContinuation, 0, 1, payload}.Encode();
       },
       0xb},  // ENHANCE_YOUR_CALM
      {"endless tiny CONTINUATION frames", OpenHeaderBlock(),
       [](int i) {
         return Frame{kContinuation, 0, 1, Literal("x" + std::to_string(i), "v")}.Encode();
       },
       0xb},
      // 8 KiB of header block that HPACK expands to megabytes through its dynamic table.
      {"HPACK expansion in one header block",
       std::string(kPreface) + Frame{kSettings, 0, 0, ""}.Encode(),
       [](int i) {
         std::string block = Literal(":method", "POST") + Literal(":path", "/test.Echo/Unary");
         block += '\x40';  // literal with incremental indexing: enters the dynamic table
         block += Literal("x-big", std::string(4000, 'b')).substr(1);
         block += std::string(8000, '\xbe');  // indexed field 62, the entry above, 8000 times
         return Frame{kHeaders, kEndHeaders, static_cast<uint32_t>(2 * i + 1), block}.Encode();
       },
       0xb},
  };
  for (const Case& c : cases) {
    size_t cutBefore = server_->stats().cut_off;
    long rssBefore = ResidentKiB();
    auto raw = RawClient::Connect(server_->port(), &credentials_.client, true);
    ASSERT_NE(raw, nullptr) << c.name;
    raw->Send(c.opening);
    constexpr size_t kFloodBytes = 64u << 20;
    for (int i = 0; raw->sent() < kFloodBytes && !raw->GoAwayCode(); ++i) {
      if (!raw->Send(c.next(i))) break;
    }
    EXPECT_TRUE(raw->ReadUntilClosed()) << c.name;
    std::optional<uint32_t> code = raw->GoAwayCode();
    ASSERT_TRUE(code.has_value()) << c.name << ": no GOAWAY after " << raw->sent() << " bytes";
    EXPECT_EQ(*code, c.goAwayCode) << c.name;
    EXPECT_LT(raw->sent(), kFloodBytes) << c.name;
    EXPECT_TRUE(Eventually([&] { return server_->stats().open == 0; })) << c.name;
    EXPECT_GT(server_->stats().cut_off, cutBefore) << c.name;
    // Nothing of the flood is kept: resident memory stays within a few MiB of where it was.
    EXPECT_LT(ResidentKiB() - rssBefore, 16 * 1024) << c.name;
    EXPECT_TRUE(GoodCall().ok()) << c.name;
  }
}

// Every drop for a failure reaches on_failure, the ones inside an authenticated HTTP/2
// connection included: the first of an interval at once, with its reason.
TEST_F(HostilePeerTest, ConnectionsDroppedForAFailureAreReported) {
  const std::string settings = std::string(kPreface) + Frame{kSettings, 0, 0, ""}.Encode();
  struct Case {
    const char* name;
    std::function<void()> misbehave;
    const char* reason;  // part of the reported reason
  } cases[] = {
      {"a header block past its bound",
       [this] {
         auto raw = RawClient::Connect(server_->port(), &credentials_.client, true);
         ASSERT_NE(raw, nullptr);
         raw->Send(OpenHeaderBlock());
         for (int i = 0;
              i < 8 &&
              raw->Send(Frame{kContinuation, 0, 1, Literal("x", std::string(100, 'v'))}.Encode());
              ++i) {
         }
         raw->ReadUntilClosed();
       },
       "connection cut off: too many CONTINUATION frames"},
      {"a frame nghttp2 refuses (DATA on stream 0)",
       [this, settings] {
         auto raw = RawClient::Connect(server_->port(), &credentials_.client, true);
         ASSERT_NE(raw, nullptr);
         raw->Send(settings + Frame{kData, 0, 0, "x"}.Encode());
         raw->ReadUntilClosed();
       },
       "connection cut off:"},
      {"garbage in place of the preface",
       [this] {
         auto raw = RawClient::Connect(server_->port(), &credentials_.client, true);
         ASSERT_NE(raw, nullptr);
         raw->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
         raw->ReadUntilClosed();
       },
       "connection cut off:"},
      {"a TLS handshake without a certificate",
       [this] { EXPECT_EQ(RawClient::Connect(server_->port(), nullptr, true), nullptr); },
       "TLS handshake refused"},
      {"the connection bound passed",
       [this, settings] {
         auto first = RawClient::Connect(server_->port(), &credentials_.client, true);
         ASSERT_NE(first, nullptr);
         ASSERT_TRUE(first->Send(settings));
         ASSERT_TRUE(first->ReadUntilSettingsAck());
         EXPECT_EQ(RawClient::Connect(server_->port(), &credentials_.client, true), nullptr);
       },
       "connection refused: connection limit"},
  };
  for (const Case& c : cases) {
    auto reports = std::make_shared<Reports>();
    h2::ServerOptions options;
    options.max_connections = 1;
    options.failure_report_interval = 60s;
    options.on_failure = reports->Sink();
    Start(true, options);
    c.misbehave();
    ASSERT_TRUE(Eventually([&] { return !reports->Get().empty(); })) << c.name;
    h2::FailureReport first = reports->Get().front();
    EXPECT_EQ(first.count, 1u) << c.name;
    EXPECT_NE(first.reason.find(c.reason), std::string::npos) << c.name << ": " << first.reason;
    server_.reset();
  }
}

// One record at once, the rest of the interval counted into the next, whatever their kind.
TEST(FailureTallyTest, ReportsOncePerIntervalWithACount) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    const char* add;                 // a failure, or nullptr to ask for the due report
    std::optional<size_t> reported;  // the count reported then, if any
    const char* reason = nullptr;    // the reason reported
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the first is reported at once", {{0ms, "a", 1, "a"}, {1ms, nullptr, {}}}},
      {"the rest of the interval waits for its end",
       {{0ms, "a", 1, "a"},
        {10ms, "b", {}},
        {20ms, "c", {}},
        {999ms, nullptr, {}},
        {1000ms, nullptr, 2, "c"},
        {1001ms, nullptr, {}}}},
      {"a quiet interval makes the next failure immediate again",
       {{0ms, "a", 1, "a"}, {1000ms, nullptr, {}}, {1500ms, "b", 1, "b"}}},
      {"a failure after an unasked-for end leaves with that interval's count",
       {{0ms, "a", 1, "a"},
        {10ms, "b", {}},
        {2500ms, "c", 2, "c"},
        {2600ms, "d", {}},
        {3500ms, nullptr, 1, "d"}}},
  };
  for (const Case& c : cases) {
    h2::FailureTally tally(1s);
    for (const Step& step : c.steps) {
      std::optional<h2::FailureReport> got =
          step.add != nullptr ? tally.Add(step.add, t0 + step.at) : tally.Due(t0 + step.at);
      ASSERT_EQ(got.has_value(), step.reported.has_value()) << c.name << " at " << step.at.count();
      if (!got) continue;
      EXPECT_EQ(got->count, *step.reported) << c.name << " at " << step.at.count();
      EXPECT_EQ(got->reason, step.reason) << c.name << " at " << step.at.count();
    }
  }
}

}  // namespace
}  // namespace h2test
