// Peers the server must refuse or cut off while it goes on serving its real client: missing,
// foreign or plaintext credentials, garbage, stalled handshakes, too many connections, and a
// client with the right certificate that floods header blocks.
#include <gtest/gtest.h>

#include "h2_test_util.h"

namespace h2test {
namespace {

h2::MethodTable EchoMethods() {
  h2::MethodTable methods;
  methods.AddUnary("/test.Echo/Unary",
                   [](h2::ServerCall&, std::string_view request, std::string* response) {
                     *response = request;
                     return h2::Status::Ok();
                   });
  return methods;
}

class HostilePeerTest : public ::testing::Test {
 protected:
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
  options.max_connections = 4;
  options.handshake_timeout = 500ms;
  Start(true, options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(RawClient::Connect(server_->port(), nullptr, false));  // TCP only, silent
    ASSERT_NE(idle.back(), nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return server_->stats().accepted == 4; }));
  // The limit is reached by peers that never authenticated: the real client evicts one.
  EXPECT_TRUE(GoodCall().ok());
  // The others are closed when their handshake time runs out.
  for (auto& raw : idle) EXPECT_TRUE(raw->ReadUntilClosed());
  EXPECT_EQ(server_->stats().refused, 0u);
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

}  // namespace
}  // namespace h2test
