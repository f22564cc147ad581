// Shared pieces of the transport tests: a server with a test CA's certificate that trusts one
// Terraform-like client certificate, grpc++ channels to it, calls with raw bytes as messages,
// and a hand-driven client that writes HTTP/2 frames itself.
#pragma once

#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/h2/h2_server.h"
#include "support/plugin_driver.h"
#include "support/test_ca.h"

namespace h2test {

namespace h2 = tfplugin::plugin::h2;
using namespace std::chrono_literals;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The server's certificate from a test CA, and the one client certificate it accepts.
struct Credentials {
  std::unique_ptr<twtest::TestCA> ca;
  twtest::Identity client;  // like Terraform's: P-521, self-signed
  h2::TlsCredentials server;

  static Credentials Make() {
    Credentials c;
    std::string error;
    c.ca = twtest::TestCA::Create(&error);
    EXPECT_NE(c.ca, nullptr) << error;
    c.client = twtest::MakeClientIdentity();
    c.server.certificate_pem = ReadFile(c.ca->server_cert_file());
    c.server.private_key_pem = ReadFile(c.ca->server_key_file());
    c.server.client_ca_pem = c.client.certificate_pem;
    return c;
  }
};

// A grpc++ channel to the server on `port`: TLS trusting the test CA with `identity` as the
// client certificate (none when nullptr), or plaintext when `ca` is nullptr.
inline std::shared_ptr<grpc::Channel> Dial(int port, const twtest::TestCA* ca,
                                           const twtest::Identity* identity) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // Each test gets its own connection, not one shared through grpc's subchannel pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::string target = "127.0.0.1:" + std::to_string(port);
  if (ca == nullptr) {
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca->ca_cert_pem();
  if (identity != nullptr) {
    tls.pem_cert_chain = identity->certificate_pem;
    tls.pem_private_key = identity->private_key_pem;
  }
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
}

inline std::unique_ptr<grpc::ClientContext> Context(std::chrono::milliseconds timeout = 20s) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

inline grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string FromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string bytes;
  for (const auto& slice : slices)
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// Calls with raw bytes as messages, through the synchronous call API that generated stubs use.
inline grpc::Status Unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                          const std::string& request, std::string* response,
                          grpc::ClientContext* context) {
  grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, channel);
  grpc::ByteBuffer out;
  grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(), rpc, context, ToBuffer(request), &out);
  if (status.ok() && response != nullptr) *response = FromBuffer(out);
  return status;
}

inline grpc::Status Unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                          const std::string& request, std::string* response) {
  return Unary(channel, method, request, response, Context().get());
}

// Opens a bidirectional stream of raw messages; the method string must outlive the stream.
inline std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> OpenBidi(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
    grpc::ClientContext* context) {
  grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING, channel);
  return std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), rpc, context));
}

// Opens a server-streaming call with one request message.
inline std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> OpenServerStream(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
    const std::string& request, grpc::ClientContext* context) {
  grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING,
                                channel);
  return std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>>(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), rpc, context,
                                                                    ToBuffer(request)));
}

// Waits up to 10 s for `condition`, checking every millisecond; for state another thread
// changes with no event a test could wait on.
inline bool Eventually(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Resident memory of this process, from /proc/self/status.
inline long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One HTTP/2 frame as written on the wire.
struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream_id = 0;
  std::string payload;

  std::string Encode() const {
    std::string out(9, '\0');
    out[0] = static_cast<char>((payload.size() >> 16) & 0xff);
    out[1] = static_cast<char>((payload.size() >> 8) & 0xff);
    out[2] = static_cast<char>(payload.size() & 0xff);
    out[3] = static_cast<char>(type);
    out[4] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>((stream_id >> (24 - 8 * i)) & 0xff);
    return out + payload;
  }
};

inline constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoAway = 7,
                         kContinuation = 9;
inline constexpr uint8_t kEndStream = 1, kEndHeaders = 4;
inline constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An HPACK literal header field without indexing, new name (short strings only, < 127 bytes).
inline std::string Literal(const std::string& name, const std::string& value) {
  std::string out(1, '\0');
  out.push_back(static_cast<char>(name.size()));
  out += name;
  if (value.size() < 127) {
    out.push_back(static_cast<char>(value.size()));
  } else {  // 7-bit prefix integer continued
    out.push_back(static_cast<char>(127));
    size_t rest = value.size() - 127;
    while (rest >= 128) {
      out.push_back(static_cast<char>((rest & 0x7f) | 0x80));
      rest >>= 7;
    }
    out.push_back(static_cast<char>(rest));
  }
  out += value;
  return out;
}

// A client that writes frames by hand over plaintext TCP or TLS, without any HTTP/2 library, so
// it can misbehave. Single-threaded; non-blocking underneath so it can read while it sends.
class RawClient {
 public:
  // Connects to 127.0.0.1:port; with `identity`, over TLS offering ALPN `alpn` (wire format,
  // e.g. "\x02h2") and presenting that certificate. nullptr when the connection or the TLS
  // handshake fails.
  static std::unique_ptr<RawClient> Connect(int port, const twtest::Identity* identity, bool tls,
                                            const std::string& alpn = "\x02h2") {
    auto client = std::unique_ptr<RawClient>(new RawClient);
    client->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return nullptr;
    }
    if (tls) {
      client->ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(client->ctx_, SSL_VERIFY_NONE, nullptr);
      if (identity != nullptr) {
        BIO* bio = BIO_new_mem_buf(identity->certificate_pem.data(), -1);
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(identity->private_key_pem.data(), -1);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        SSL_CTX_use_certificate(client->ctx_, cert);
        SSL_CTX_use_PrivateKey(client->ctx_, key);
        X509_free(cert);
        EVP_PKEY_free(key);
      }
      SSL_CTX_set_alpn_protos(client->ctx_, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size()));
      client->ssl_ = SSL_new(client->ctx_);
      SSL_set_fd(client->ssl_, client->fd_);
      SSL_set_tlsext_host_name(client->ssl_, "localhost");
      timeval timeout{10, 0};
      ::setsockopt(client->fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (SSL_connect(client->ssl_) != 1) {
        ERR_clear_error();
        return nullptr;
      }
      // TLS 1.3 reports a refused client certificate only after the handshake, in place of
      // the server's first record (its SETTINGS frame).
      char probe;
      if (SSL_peek(client->ssl_, &probe, 1) <= 0) {
        ERR_clear_error();
        return nullptr;
      }
      SSL_set_mode(client->ssl_,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    ::fcntl(client->fd_, F_SETFL, ::fcntl(client->fd_, F_GETFL) | O_NONBLOCK);
    return client;
  }

  ~RawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes `bytes` whole, reading what arrives meanwhile; false once the connection failed.
  bool Send(const std::string& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
      if (closed_) return false;
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      if (p.revents & POLLIN) ReadAvailable();
      if (!(p.revents & POLLOUT)) continue;
      long n;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        n = SSL_write(ssl_, bytes.data() + offset, static_cast<int>(bytes.size() - offset));
        if (n <= 0) {
          int error = SSL_get_error(ssl_, static_cast<int>(n));
          if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) continue;
          closed_ = true;
          return false;
        }
      } else {
        n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          closed_ = true;
          return false;
        }
      }
      offset += static_cast<size_t>(n);
      sent_ += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the server closes the connection or 10 s pass; true when it closed.
  bool ReadUntilClosed() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!closed_) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      ReadAvailable();
    }
    return true;
  }

  // Reads until a SETTINGS acknowledgement arrives (the server has taken ours) or 10 s pass.
  bool ReadUntilSettingsAck() {
    auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (const Frame& f : Frames()) {
        if (f.type == kSettings && (f.flags & 1)) return true;
      }
      if (closed_ || std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      ReadAvailable();
    }
  }

  // Frames received so far, in order.
  std::vector<Frame> Frames() const {
    std::vector<Frame> frames;
    size_t at = 0;
    while (in_.size() - at >= 9) {
      Frame f;
      size_t length = (size_t{static_cast<uint8_t>(in_[at])} << 16) |
                      (size_t{static_cast<uint8_t>(in_[at + 1])} << 8) |
                      static_cast<uint8_t>(in_[at + 2]);
      if (in_.size() - at < 9 + length) break;
      f.type = static_cast<uint8_t>(in_[at + 3]);
      f.flags = static_cast<uint8_t>(in_[at + 4]);
      f.stream_id = (uint32_t{static_cast<uint8_t>(in_[at + 5])} << 24 |
                     uint32_t{static_cast<uint8_t>(in_[at + 6])} << 16 |
                     uint32_t{static_cast<uint8_t>(in_[at + 7])} << 8 |
                     uint32_t{static_cast<uint8_t>(in_[at + 8])}) &
                    0x7fffffff;
      f.payload = in_.substr(at + 9, length);
      frames.push_back(std::move(f));
      at += 9 + length;
    }
    return frames;
  }

  // The error code of the first GOAWAY received, if any.
  std::optional<uint32_t> GoAwayCode() const {
    for (const Frame& f : Frames()) {
      if (f.type == kGoAway && f.payload.size() >= 8) {
        const auto* p = reinterpret_cast<const uint8_t*>(f.payload.data()) + 4;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      }
    }
    return std::nullopt;
  }

  bool closed() const { return closed_; }
  size_t sent() const { return sent_; }
  const std::string& received() const { return in_; }

 private:
  RawClient() = default;

  void ReadAvailable() {
    char buffer[16384];
    for (;;) {
      long n;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) {
          int error = SSL_get_error(ssl_, static_cast<int>(n));
          if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
          closed_ = true;
          return;
        }
      } else {
        n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
          closed_ = true;
          return;
        }
      }
      in_.append(buffer, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
  size_t sent_ = 0;
  bool closed_ = false;
};

// The start of a TLS session as a client would open it (TLS 1.2 and 1.3, ALPN h2, SNI
// "localhost", a key share): a ClientHello that makes a server do a whole key exchange.
inline const std::string& ClientHello() {
  static const std::string hello = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
    SSL_set_tlsext_host_name(ssl, "localhost");
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants the server's answer; the hello is written by then
    std::string bytes;
    char buffer[4096];
    for (int n; (n = BIO_read(out, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return bytes;
  }();
  return hello;
}

// The user id and group id of user `nobody`, when this process may become it (it runs as root).
inline std::optional<std::pair<uid_t, gid_t>> NobodyIfRoot() {
  if (::geteuid() != 0) return std::nullopt;
  passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) return std::nullopt;
  return std::make_pair(entry->pw_uid, entry->pw_gid);
}

// A stranger on the same machine: opens TCP connections to 127.0.0.1 as fast as it can until
// destroyed (or kMaxConnects, or kMaxSeconds), with no certificate. `port` names the target and
// is asked again every so often (0: none yet). The kinds that only connect run on a thread of
// this process; the speaking kinds, and any kind as another user (`as`: uid and gid, which needs
// root), run in a child process forked for the flood, which makes only system calls.
class ConnectFlood {
 public:
  enum class Kind {
    kSilent,        // connects and says nothing, keeping up to kHeld open
    kCloseAtOnce,   // connects and closes
    kStalledHello,  // sends the first 100 bytes of a ClientHello and stalls, kStalled at a time
    kHelloChurn,    // sends a whole ClientHello and hangs up at the server's first answer
  };
  static constexpr size_t kHeld = 1500;  // more than the server keeps silent ones
  static constexpr size_t kStalled = 200;
  static constexpr size_t kChurning = 64;
  static constexpr size_t kMaxConnects = 2000000;
  static constexpr int kMaxSeconds = 300;

  ConnectFlood(std::function<int()> port, Kind kind,
               std::optional<std::pair<uid_t, gid_t>> as = std::nullopt)
      : port_(std::move(port)) {
    if (as || kind == Kind::kStalledHello || kind == Kind::kHelloChurn) {
      void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << std::strerror(errno);
        return;
      }
      shared_ = new (memory) Shared;
      thread_ = std::thread([this, kind, as] { RunChild(kind, as); });
    } else {
      thread_ = std::thread([this, kind] { Run(kind); });
    }
  }
  ~ConnectFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
  }
  size_t connects() const {
    return shared_ != nullptr ? shared_->connects.load() : connects_.load();
  }
  // How many connections the target closed or reset on the flood, before or after it spoke
  // (child floods only).
  size_t closed_by_target() const { return shared_ != nullptr ? shared_->closed.load() : 0; }

 private:
  // Counters the child writes and this process reads: memory both share.
  struct Shared {
    std::atomic<size_t> connects{0};
    std::atomic<size_t> closed{0};
  };

  void Run(Kind kind) {
    std::deque<int> held;
    int port = 0;
    for (size_t attempt = 0; !stop_ && connects_ < kMaxConnects; ++attempt) {
      if (port == 0 || attempt % 256 == 0) {
        port = port_();
        if (port == 0) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
      }
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        port = 0;
        std::this_thread::yield();
        continue;
      }
      ++connects_;
      if (kind == Kind::kCloseAtOnce) {
        ::close(fd);
        continue;
      }
      held.push_back(fd);
      if (held.size() > kHeld) {
        ::close(held.front());
        held.pop_front();
      }
    }
    for (int fd : held) ::close(fd);
  }

  // Forks the flood and tells it the target's port through a pipe, until stopped; closing the
  // pipe stops the child.
  void RunChild(Kind kind, std::optional<std::pair<uid_t, gid_t>> as) {
    int ports[2];
    if (::pipe2(ports, O_CLOEXEC) != 0) return;
    const std::string& hello = ClientHello();
    ChildPlan plan;
    plan.kind = kind;
    plan.payload = hello.data();
    plan.payload_size = kind == Kind::kStalledHello ? std::min<size_t>(100, hello.size())
                        : kind == Kind::kHelloChurn ? hello.size()
                                                    : 0;
    plan.slots.assign(kind == Kind::kSilent         ? kHeld
                      : kind == Kind::kStalledHello ? kStalled
                                                    : kChurning,
                      Slot{});
    plan.polled.resize(plan.slots.size() + 1);
    plan.shared = shared_;
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(ports[0], 3);  // the pipe's read end, the one descriptor the flood keeps
      ::syscall(SYS_close_range, 4u, ~0u, 0u);
      if (as && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                 ::syscall(SYS_setresgid, as->second, as->second, as->second) != 0 ||
                 ::syscall(SYS_setresuid, as->first, as->first, as->first) != 0)) {
        ::_exit(3);
      }
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::fcntl(3, F_SETFL, O_NONBLOCK);
      ChildFlood(plan, 3);
      ::_exit(0);
    }
    ::close(ports[0]);
    int last = -1;
    while (!stop_ && child > 0) {
      int port = port_();
      if (port != last) {
        int32_t value = port;
        if (::write(ports[1], &value, sizeof value) != sizeof value) break;
        last = port;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::close(ports[1]);
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the flood's child ended with status " << status;
    }
  }

  struct Slot {
    int fd = -1;
    bool connected = false;
  };
  struct ChildPlan {
    Kind kind;
    const char* payload;
    size_t payload_size;
    std::vector<Slot> slots;
    std::vector<pollfd> polled;
    Shared* shared;
  };

  // The child's flood: system calls only, on memory prepared before the fork.
  static void ChildFlood(ChildPlan& plan, int port_pipe) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int port = 0;
    bool refused = false;  // the last connect found no listener: wait a moment
    for (;;) {
      int32_t value;
      ssize_t n;
      while ((n = ::read(port_pipe, &value, sizeof value)) == sizeof value) {
        port = value;
      }
      if (n == 0) break;  // stopped
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > kMaxSeconds ||
          plan.shared->connects.load(std::memory_order_relaxed) >= kMaxConnects) {
        break;
      }
      if (port == 0 || refused) {
        pollfd wait{port_pipe, POLLIN, 0};
        ::poll(&wait, 1, 10);
        refused = false;
        continue;
      }
      for (Slot& slot : plan.slots) {
        if (slot.fd >= 0) continue;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
          ::close(fd);
          refused = errno == ECONNREFUSED;
          break;
        }
        plan.shared->connects.fetch_add(1, std::memory_order_relaxed);
        if (plan.kind == Kind::kCloseAtOnce) {
          ::close(fd);
          continue;
        }
        slot.fd = fd;
        slot.connected = false;
      }
      pollfd* polled = plan.polled.data();
      size_t count = 0;
      for (const Slot& slot : plan.slots) {
        if (slot.fd < 0) continue;
        polled[count++] = {slot.fd, static_cast<short>(slot.connected ? POLLIN : POLLOUT), 0};
      }
      polled[count++] = {port_pipe, POLLIN, 0};
      ::poll(polled, count, 10);
      size_t i = 0;
      for (Slot& slot : plan.slots) {
        if (slot.fd < 0) continue;
        const short revents = polled[i++].revents;
        if (revents == 0) continue;
        bool close_it = false;
        if (!slot.connected) {
          int error = 0;
          socklen_t size = sizeof error;
          ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
          slot.connected = error == 0;
          close_it = error != 0;
          if (slot.connected && plan.payload_size > 0) {
            // Sent whole or not at all: loopback takes a few hundred bytes at once.
            close_it = ::send(slot.fd, plan.payload, plan.payload_size, MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(plan.payload_size);
            if (close_it) plan.shared->closed.fetch_add(1, std::memory_order_relaxed);
          }
        } else {
          char buffer[4096];
          ssize_t got = ::recv(slot.fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            close_it = plan.kind == Kind::kHelloChurn;  // the server answered: hang up
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            close_it = true;
            plan.shared->closed.fetch_add(1, std::memory_order_relaxed);
          }
        }
        if (close_it) {
          ::close(slot.fd);
          slot.fd = -1;
        }
      }
    }
    for (Slot& slot : plan.slots) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }

  std::function<int()> port_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connects_{0};
  Shared* shared_ = nullptr;  // child floods: in memory shared with the child
  std::thread thread_;
};

}  // namespace h2test
