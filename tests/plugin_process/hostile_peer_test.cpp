// Strangers on the plugin port of the real executable: TLS clients without the host's
// certificate, plaintext HTTP/2 and HTTP/1, garbage, a crowd of connections at once, and a peer
// holding the host's certificate that never ends a header block. Each is
// turned away, no descriptor stays behind, and the host's own connection keeps being served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "h2/h2_test_util.h"
#include "support/plugin_driver.h"

namespace {

using namespace std::chrono_literals;

// How long a stranger may wait for the provider's verdict before the test calls it "left open".
constexpr int kVerdictSeconds = 10;

enum class Outcome {
  kRefused,   // closed (or reset) by the provider, with nothing but a TLS alert said
  kServed,    // the provider answered as a server of the protocol
  kLeftOpen,  // no verdict within kVerdictSeconds
};

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kRefused:
      return "refused";
    case Outcome::kServed:
      return "served";
    case Outcome::kLeftOpen:
      return "left open";
  }
  return "?";
}

// The client connection preface of HTTP/2 followed by an empty SETTINGS frame.
const std::string& Http2Preface() {
  static const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  return preface;
}

// A blocking loopback connection to "host:port" whose reads give up after kVerdictSeconds;
// -1 on failure.
int Connect(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval timeout{kVerdictSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` in the clear on `fd`, then reads until the provider closes. A TLS server that
// refuses says at most an alert record (content type 21).
Outcome RawProbe(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // already closed on us: the read below tells
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::kLeftOpen;
    break;  // end of stream or reset
  }
  return answer.empty() || answer[0] == '\x15' ? Outcome::kRefused : Outcome::kServed;
}

bool UseIdentity(SSL* ssl, const twtest::Identity& identity) {
  BIO* certBio = BIO_new_mem_buf(identity.certificate_pem.data(),
                                 static_cast<int>(identity.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(identity.private_key_pem.data(),
                                static_cast<int>(identity.private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  bool ok = cert && key && SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// A TLS client on `fd` that offers HTTP/2 and presents `identity` (none when nullptr), then
// speaks the HTTP/2 preface. Served means the provider sent protocol bytes over TLS (its own
// SETTINGS); refused means the handshake failed or the session ended without a byte.
Outcome TlsProbe(int fd, const twtest::Identity* identity) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // The provider's certificate is not what is under test here; who gets in is.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(context);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  SSL_set_tlsext_host_name(ssl, "localhost");
  Outcome outcome = Outcome::kRefused;
  if (identity && !UseIdentity(ssl, *identity)) {
    ADD_FAILURE() << "unusable client identity";
  } else if (SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    // With TLS 1.3 the client's side of the handshake ends before the server has judged the
    // client's certificate; the verdict arrives with the first read.
    SSL_write(ssl, Http2Preface().data(), static_cast<int>(Http2Preface().size()));
    char buffer[256];
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) {
      outcome = Outcome::kServed;
    } else if (SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL &&
               (errno == EAGAIN || errno == EWOULDBLOCK)) {
      outcome = Outcome::kLeftOpen;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(context);
  return outcome;
}

grpc::Status CallSchema(tfplugin6::Provider::Stub& stub) {
  auto context = twtest::CallContext(10s);
  tfplugin6::GetProviderSchema_Request request;
  tfplugin6::GetProviderSchema_Response response;
  grpc::Status status = stub.GetProviderSchema(context.get(), request, &response);
  if (status.ok() && response.resource_schemas().empty()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "a schema without resources");
  }
  return status;
}

// The host keeps its connection from before the strangers came and can open new ones.
void ExpectServesTheHost(twtest::PluginProcess& plugin) {
  ASSERT_FALSE(plugin.process().Wait(0ms).has_value()) << "the provider exited";
  grpc::Status existing = CallSchema(plugin.provider());
  EXPECT_TRUE(existing.ok()) << existing.error_message();
  auto fresh = tfplugin6::Provider::NewStub(plugin.Dial());
  grpc::Status again = CallSchema(*fresh);
  EXPECT_TRUE(again.ok()) << again.error_message();
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

std::string Garbage(size_t size) {
  std::mt19937 random(20261216);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct Stranger {
  const char* what;
  Outcome expected;
  // Runs against the plugin (its handshake address and its client identity) on connection `fd`.
  std::function<Outcome(int fd, const twtest::PluginProcess& plugin)> probe;
};

const std::vector<Stranger>& Strangers() {
  static const twtest::Identity other = twtest::MakeClientIdentity();
  static const std::vector<Stranger> strangers = {
      // The probe itself can tell the difference: the host's own certificate is served.
      {"TLS with the host's certificate", Outcome::kServed,
       [](int fd, const twtest::PluginProcess& p) { return TlsProbe(fd, &p.clientIdentity()); }},
      {"TLS without a client certificate", Outcome::kRefused,
       [](int fd, const twtest::PluginProcess&) { return TlsProbe(fd, nullptr); }},
      {"TLS with another certificate", Outcome::kRefused,
       [](int fd, const twtest::PluginProcess&) { return TlsProbe(fd, &other); }},
      {"plaintext HTTP/2", Outcome::kRefused,
       [](int fd, const twtest::PluginProcess&) { return RawProbe(fd, Http2Preface()); }},
      {"plaintext HTTP/1.1", Outcome::kRefused,
       [](int fd, const twtest::PluginProcess&) {
         return RawProbe(fd,
                         "POST /plugin.GRPCController/Shutdown HTTP/1.1\r\nHost: localhost\r\n"
                         "Content-Type: application/grpc\r\nContent-Length: 5\r\n\r\n\0\0\0\0\0");
       }},
      {"64 KiB of garbage", Outcome::kRefused,
       [](int fd, const twtest::PluginProcess&) { return RawProbe(fd, Garbage(64 << 10)); }},
  };
  return strangers;
}

class HostilePeerTest : public testing::Test {
 protected:
  // A TLS write to a connection the provider already dropped must fail, not kill the test.
  static void SetUpTestSuite() { previousPipeHandler_ = ::signal(SIGPIPE, SIG_IGN); }
  static void TearDownTestSuite() { ::signal(SIGPIPE, previousPipeHandler_); }
  static inline sighandler_t previousPipeHandler_ = SIG_DFL;

  void SetUp() override {
    std::string error;
    plugin_ = twtest::PluginProcess::Start({}, &error);
    ASSERT_NE(plugin_, nullptr) << error;
    // The host's connection is up before any stranger arrives.
    grpc::Status status = CallSchema(plugin_->provider());
    ASSERT_TRUE(status.ok()) << status.error_message();
    descriptors_ = OpenDescriptors(plugin_->process().pid());
  }

  void TearDown() override {
    if (!plugin_) return;
    // Every stranger's socket is closed again (some after the provider noticed our close).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    size_t now = OpenDescriptors(plugin_->process().pid());
    while (now > descriptors_ + 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      now = OpenDescriptors(plugin_->process().pid());
    }
    EXPECT_LE(now, descriptors_ + 2) << "descriptors before the strangers: " << descriptors_;
    grpc::Status status = plugin_->Shutdown();
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::optional<twtest::ExitStatus> exit = plugin_->process().WaitAll(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->Exited(0)) << exit->Describe();
  }

  std::unique_ptr<twtest::PluginProcess> plugin_;
  size_t descriptors_ = 0;
};

TEST_F(HostilePeerTest, EachStrangerIsTurnedAwayAndTheHostKeepsBeingServed) {
  for (const Stranger& stranger : Strangers()) {
    SCOPED_TRACE(stranger.what);
    int fd = Connect(plugin_->handshake().address);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Outcome outcome = stranger.probe(fd, *plugin_);
    ::close(fd);
    EXPECT_EQ(Name(outcome), std::string(Name(stranger.expected)));
    ExpectServesTheHost(*plugin_);
  }
}

TEST_F(HostilePeerTest, ACrowdOfStrangersAtOnce) {
  constexpr int kCrowd = 200;
  std::vector<int> fds;
  for (int i = 0; i < kCrowd; ++i) {
    int fd = Connect(plugin_->handshake().address);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  // All of them connected and silent: the host is still served.
  ExpectServesTheHost(*plugin_);

  // Then every one of them tries its luck, a few at a time, each a stranger of the table.
  std::atomic<size_t> next{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  const auto& strangers = Strangers();
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < fds.size(); i = next++) {
        const Stranger& s = strangers[1 + i % (strangers.size() - 1)];  // all but the host
        if (s.probe(fds[i], *plugin_) != Outcome::kRefused) ++wrong;
        ::close(fds[i]);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << kCrowd << " strangers, not refused";
  ExpectServesTheHost(*plugin_);
}

long ProcessResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(HostilePeerTest, AnEndlessHeaderBlockFromTheHostsCertificateIsCutOffAndMemoryReturns) {
  using namespace h2test;
  const pid_t pid = plugin_->process().pid();
  const long rssBefore = ProcessResidentKiB(pid);
  const int port = std::stoi(
      plugin_->handshake().address.substr(plugin_->handshake().address.rfind(':') + 1));
  auto raw = RawClient::Connect(port, &plugin_->clientIdentity(), true);
  ASSERT_NE(raw, nullptr);
  const std::string block =
      Literal(":method", "POST") + Literal(":scheme", "https") +
      Literal(":path", "/tfplugin6.Provider/GetProviderSchema") +
      Literal(":authority", "localhost") + Literal("content-type", "application/grpc");
  raw->Send(std::string(kPreface) + Frame{kSettings, 0, 0, ""}.Encode() +
            Frame{kHeaders, 0, 1, block}.Encode());
  std::string payload;
  for (int i = 0; payload.size() < 16000; ++i) {
    payload += Literal("x-flood-" + std::to_string(i), std::string(100, 'v'));
  }
  const std::string continuation = Frame{kContinuation, 0, 1, payload}.Encode();
  // The flood that made a gRPC C++ server buffer everything it was sent.
  constexpr size_t kFloodBytes = 64u << 20;
  while (raw->sent() < kFloodBytes && !raw->GoAwayCode()) {
    if (!raw->Send(continuation)) break;
  }
  EXPECT_TRUE(raw->ReadUntilClosed());
  std::optional<uint32_t> code = raw->GoAwayCode();
  ASSERT_TRUE(code.has_value()) << "no GOAWAY after " << raw->sent() << " bytes";
  EXPECT_EQ(*code, 0xbu);  // ENHANCE_YOUR_CALM
  EXPECT_LT(raw->sent(), kFloodBytes);
  EXPECT_LT(ProcessResidentKiB(pid) - rssBefore, 16 * 1024) << "KiB before: " << rssBefore;
  ExpectServesTheHost(*plugin_);
}

int ProcessThreads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The host's certificate sends the one request of a call and never ends its side, call after
// call: each is answered, and no thread stays behind for any of them.
TEST_F(HostilePeerTest, CallsWhoseStreamNeverEndsAreAnsweredWithoutAThreadEach) {
  using namespace h2test;
  const pid_t pid = plugin_->process().pid();
  const int before = ProcessThreads(pid);
  constexpr int kCalls = 60;
  std::shared_ptr<grpc::Channel> channel = plugin_->Dial();
  for (const std::string method :
       {"/tfplugin6.Provider/GetProviderSchema", "/tfplugin6.Provider/GetMetadata"}) {
    SCOPED_TRACE(method);
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>>
        streams;
    for (int i = 0; i < kCalls; ++i) {
      contexts.push_back(twtest::CallContext(10s));
      streams.push_back(OpenBidi(channel, method, contexts.back().get()));
      ASSERT_TRUE(streams.back()->Write(ToBuffer("")));  // an empty request message
    }
    int answered = 0;
    for (auto& stream : streams) {
      grpc::ByteBuffer response;
      if (stream->Read(&response)) ++answered;
    }
    EXPECT_EQ(answered, kCalls);
    // Threads started for the burst end soon after their call; none waits on an open stream.
    EXPECT_TRUE(Eventually([&] { return ProcessThreads(pid) - before <= 16; }))
        << ProcessThreads(pid) - before << " threads more than before";
    for (size_t i = 0; i < streams.size(); ++i) {
      contexts[i]->TryCancel();
      streams[i]->Finish();
    }
  }
  ExpectServesTheHost(*plugin_);
}

// The soft limit on open descriptors of a running process, and its hard limit.
std::pair<std::string, std::string> DescriptorLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The CPU time (user and system) process `pid` takes during the next `window`.
double CpuSecondsDuring(pid_t pid, std::chrono::milliseconds window) {
  auto cpu = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // the name may hold spaces
    std::string field;
    long ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  const double before = cpu();
  std::this_thread::sleep_for(window);
  return cpu() - before;
}

// Terraform connects right after the handshake line while a stranger floods the port, which is
// predictable: the host's first connection still gets through, its later ones too, and the
// flood's thousands of failures make a few log records, each with its count. Another user's
// connections are turned away before a byte is read, TLS spoken or not.
TEST(ConnectFloodTest, TheHostGetsInAndTheLogGetsAFewRecords) {
  const std::optional<std::pair<uid_t, gid_t>> nobody = h2test::NobodyIfRoot();
  struct Case {
    const char* name;
    h2test::ConnectFlood::Kind kind;
    bool another_user = false;  // user nobody's: turned away before a byte is read
  } cases[] = {
      {"silent connections", h2test::ConnectFlood::Kind::kSilent},
      {"connections closed at once", h2test::ConnectFlood::Kind::kCloseAtOnce},
      {"another user's stalled ClientHellos", h2test::ConnectFlood::Kind::kStalledHello, true},
      {"another user's whole ClientHellos", h2test::ConnectFlood::Kind::kHelloChurn, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_user && !nobody) {
      std::printf("%s: not tried, only root can flood as user nobody\n", c.name);
      continue;
    }
    // Started with a low soft limit, as a login shell's 1024 would be; the provider raises it.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit low = original;
    low.rlim_cur = std::min<rlim_t>(256, original.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string error;
    twtest::PluginStartOptions options;
    auto plugin = twtest::PluginProcess::Start(options, &error);
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_NE(plugin, nullptr) << error;
    auto [soft, hard] = DescriptorLimits(plugin->process().pid());
    EXPECT_EQ(soft, hard);

    const std::string& address = plugin->handshake().address;
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    size_t connects = 0;
    const pid_t pid = plugin->process().pid();
    const double quiet = CpuSecondsDuring(pid, 1s);
    double flooded = 0;
    {
      h2test::ConnectFlood flood([port] { return port; }, c.kind,
                                 c.another_user ? nobody : std::nullopt);
      ASSERT_TRUE(h2test::Eventually([&] { return flood.connects() > 2000; }));
      for (int i = 0; i < 5; ++i) {
        auto stub = tfplugin6::Provider::NewStub(plugin->Dial());
        grpc::Status status = CallSchema(i == 0 ? plugin->provider() : *stub);
        ASSERT_TRUE(status.ok()) << "call " << i << ": " << status.error_message();
      }
      flooded = CpuSecondsDuring(pid, 1s);  // a while of flood with no call to interleave
      connects = flood.connects();
    }
    ASSERT_TRUE(plugin->Shutdown().ok());
    std::optional<twtest::ExitStatus> exit = plugin->process().WaitAll(10s);
    ASSERT_TRUE(exit && exit->Exited(0));
    size_t records = 0;
    size_t counted = 0;
    std::istringstream log(plugin->process().Stderr());
    for (std::string line; std::getline(log, line);) {
      if (line.find("plugin connections dropped") == std::string::npos) continue;
      ++records;
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.contains("count")) {
        counted += std::stoul(record["count"].get<std::string>());
      }
    }
    std::printf(
        "%s: %zu connects, %zu failures in %zu records; provider CPU %.2f s in 1 s of flood, "
        "%.2f s in 1 s quiet\n",
        c.name, connects, counted, records, flooded, quiet);
    if (c.another_user) {
      EXPECT_NE(plugin->process().Stderr().find("connection refused: another user"),
                std::string::npos);
    }
    EXPECT_GE(records, 1u);
    EXPECT_LE(records, 3u);
    EXPECT_GT(counted, 100u);
  }
}

}  // namespace
