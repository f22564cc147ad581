#include "plugin/h2/h2_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

namespace tfplugin::plugin::h2 {
namespace {

using Clock = std::chrono::steady_clock;

// Idle handler threads kept for later calls: Terraform runs up to 10 calls at once by default.
constexpr size_t kMaxIdleWorkers = 8;

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;
// Reads per wake-up from one connection, so one busy peer cannot starve the others.
constexpr int kReadsPerTurn = 16;
// Time a closing connection gets to deliver its last frames before it is closed regardless.
constexpr auto kLinger = std::chrono::seconds(1);
// Connections taken from the listening socket per wake-up, so a connect flood cannot keep the
// loop from reading the connections it has.
constexpr int kAcceptsPerTurn = 256;

std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

int SelectH2(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
             unsigned int in_len, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, kH2, sizeof kH2, in, in_len) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // HTTP/2 or nothing
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

base::Result<SSL_CTX*> MakeTlsContext(const TlsCredentials& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Error{OpenSslError("TLS context")};
  auto fail = [ctx](const std::string& what) -> base::Result<SSL_CTX*> {
    base::Error error{OpenSslError(what)};
    SSL_CTX_free(ctx);
    return error;
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No resumption: every connection proves its certificate afresh.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // HTTP/2 over TLS 1.2 allows only ephemeral key exchange with AEAD ciphers.
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
    return fail("TLS 1.2 ciphers");
  }

  X509* cert = tls.certificate.get();
  BIO* bio = nullptr;
  if (cert == nullptr) {
    bio = BIO_new_mem_buf(tls.certificate_pem.data(), static_cast<int>(tls.certificate_pem.size()));
    cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return fail("server certificate");
  } else {
    X509_up_ref(cert);
  }
  int ok = SSL_CTX_use_certificate(ctx, cert);  // takes a reference of its own
  X509_free(cert);
  if (ok != 1) return fail("server certificate");

  EVP_PKEY* key = tls.private_key.get();
  EVP_PKEY* parsed = nullptr;
  if (key == nullptr) {
    bio = BIO_new_mem_buf(tls.private_key_pem.data(), static_cast<int>(tls.private_key_pem.size()));
    key = parsed = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) return fail("server private key");
  }
  ok = SSL_CTX_use_PrivateKey(ctx, key);  // takes a reference of its own
  EVP_PKEY_free(parsed);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) return fail("server private key");

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int authorities = 0;
  for (const std::shared_ptr<X509>& ca : tls.client_authorities) {
    if (ca == nullptr || X509_STORE_add_cert(store, ca.get()) != 1) {  // takes a reference
      return fail("client certificate authority");
    }
    ++authorities;
  }
  if (tls.client_authorities.empty()) {
    bio = BIO_new_mem_buf(tls.client_ca_pem.data(), static_cast<int>(tls.client_ca_pem.size()));
    while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      ok = X509_STORE_add_cert(store, ca);
      X509_free(ca);
      if (ok != 1) {
        BIO_free(bio);
        return fail("client certificate authority");
      }
      ++authorities;
    }
    BIO_free(bio);
    ERR_clear_error();  // the loop ends on a "no start line" error
  }
  if (authorities == 0) return fail("no client certificate authority in the PEM");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, SelectH2, nullptr);
  return ctx;
}

base::Result<int> Listen(const ServerOptions& options) {
  int fd = options.listen_fd;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error{std::string("socket: ") + std::strerror(errno)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      base::Error error{"bind 127.0.0.1:" + std::to_string(options.port) + ": " +
                        std::strerror(errno)};
      ::close(fd);
      return error;
    }
  }
  // As deep a queue as the kernel allows (as Go's net.Listen asks for): under a connect flood a
  // full queue drops the real client's SYN, and its retry comes a second later.
  if (::listen(fd, SOMAXCONN) != 0) {
    base::Error error{std::string("listen: ") + std::strerror(errno)};
    ::close(fd);
    return error;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

struct Server::Connection {
  enum class State { kHandshake, kOpen, kDraining };

  ~Connection() {
    session.reset();  // cancels the calls before the socket goes
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
  SSL* ssl = nullptr;
  State state = State::kHandshake;
  std::unique_ptr<Session> session;
  std::string out;
  size_t out_offset = 0;
  bool write_blocked = false;     // waiting for POLLOUT
  bool read_wants_write = false;  // TLS needs to write before it can read on
  bool read_again = false;        // the last turn ended with input possibly left in TLS buffers
  bool half_closed = false;       // draining: our side is shut, the peer's input is discarded
  bool heard = false;             // the peer has sent a byte: its handshake is under way
  Clock::time_point accepted_at;
  std::optional<Clock::time_point> close_by;  // set while draining
  bool closed = false;
};

std::optional<FailureReport> FailureTally::Add(std::string reason, Clock::time_point now) {
  if (interval_end_ && now >= *interval_end_) {
    // The interval ended without a caller asking for its report: it leaves with this one.
    std::optional<FailureReport> late = Due(now);
    if (late) {  // Due began the next interval
      late->count += 1;
      late->reason = std::move(reason);
      return late;
    }
  }
  if (!interval_end_) {
    interval_end_ = now + interval_;
    return FailureReport{std::move(reason), 1};
  }
  pending_.reason = std::move(reason);
  ++pending_.count;
  return std::nullopt;
}

std::optional<FailureReport> FailureTally::Due(Clock::time_point now) {
  if (!interval_end_ || now < *interval_end_) return std::nullopt;
  if (pending_.count == 0) {
    interval_end_.reset();
    return std::nullopt;
  }
  FailureReport report = std::move(pending_);
  pending_ = {};
  interval_end_ = now + interval_;
  return report;
}

std::optional<FailureReport> FailureTally::TakePending() {
  if (pending_.count == 0) return std::nullopt;
  FailureReport report = std::move(pending_);
  pending_ = {};
  return report;
}

std::optional<Clock::time_point> FailureTally::next_due() const {
  if (pending_.count == 0) return std::nullopt;
  return interval_end_;
}

Server::Server(MethodTable methods, ServerOptions options)
    : methods_(std::move(methods)),
      options_(std::move(options)),
      failures_(options_.failure_report_interval) {}

base::Result<std::unique_ptr<Server>> Server::Start(MethodTable methods, ServerOptions options) {
  // TLS writes go through write(2), which raises SIGPIPE on a connection the peer has reset;
  // a departing client must cost an error value, not the process.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
  std::unique_ptr<Server> server(new Server(std::move(methods), std::move(options)));
  if (server->options_.tls) {
    base::Result<SSL_CTX*> ctx = MakeTlsContext(*server->options_.tls);
    if (!ctx.ok()) {
      if (server->options_.listen_fd >= 0) ::close(server->options_.listen_fd);
      return ctx.error();
    }
    server->tls_context_ = ctx.value();
  }
  base::Result<int> fd = Listen(server->options_);
  if (!fd.ok()) return fd.error();
  server->listen_fd_ = fd.value();
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  server->port_ = ntohs(addr.sin_port);
  server->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (server->wake_fd_ < 0) return base::Error{std::string("eventfd: ") + std::strerror(errno)};
  server->io_thread_ = std::thread([s = server.get()] { s->Loop(); });
  return server;
}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

ServerStats Server::stats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

void Server::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Server::CallChanged(std::shared_ptr<ServerCall> call) {
  bool was_empty;
  {
    std::lock_guard lock(post_mu_);
    was_empty = posted_.empty();
    posted_.push_back(std::move(call));
  }
  if (was_empty) Wake();
}

void Server::StartCall(std::shared_ptr<ServerCall> call, const StreamingHandler* handler) {
  std::lock_guard lock(threads_mu_);
  ReapFinishedThreads();
  jobs_.push_back({std::move(call), handler});
  if (idle_workers_ >= jobs_.size()) {
    work_ready_.notify_one();
    return;
  }
  size_t id = next_thread_id_++;
  try {
    handler_threads_[id] = std::thread([this, id] { Work(id); });
  } catch (const std::system_error&) {
    handler_threads_.erase(id);
    // Out of threads: this call fails, the connection and its other calls go on.
    std::shared_ptr<ServerCall> refused = std::move(jobs_.back().call);
    jobs_.pop_back();
    refused->Finish({StatusCode::kResourceExhausted, "no thread to run the call"});
  }
}

void Server::Work(size_t id) {
  std::unique_lock lock(threads_mu_);
  for (;;) {
    if (jobs_.empty()) {
      // A thread started for a call another one took counts against the idle ones as well.
      if (workers_stopping_ || idle_workers_ >= kMaxIdleWorkers) break;
      ++idle_workers_;
      work_ready_.wait(lock, [&] { return !jobs_.empty() || workers_stopping_; });
      --idle_workers_;
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    GrpcStatus status;
    try {
      status = (*job.handler)(*job.call);
    } catch (const std::exception& e) {
      status = {StatusCode::kUnknown, std::string("handler failed: ") + e.what()};
    } catch (...) {
      status = {StatusCode::kUnknown, "handler failed"};
    }
    job.call->Finish(std::move(status));
    job.call.reset();
    lock.lock();
  }
  finished_threads_.push_back(id);
}

void Server::ReapFinishedThreads() {
  for (size_t id : finished_threads_) {
    auto it = handler_threads_.find(id);
    if (it == handler_threads_.end()) continue;
    it->second.join();  // it has only its exit left
    handler_threads_.erase(it);
  }
  finished_threads_.clear();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard serial(shutdown_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (io_thread_.joinable()) {
    {
      std::lock_guard lock(post_mu_);
      shutdown_deadline_ = Clock::now() + grace;
    }
    Wake();
    io_thread_.join();
  }
  // Every call was cancelled when its connection closed; wait for the handlers to see it.
  std::map<size_t, std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    workers_stopping_ = true;
    work_ready_.notify_all();
    threads.swap(handler_threads_);
    finished_threads_.clear();
  }
  for (auto& [id, thread] : threads) thread.join();
  std::lock_guard lock(post_mu_);
  posted_.clear();
}

void Server::Drop(Connection& connection, std::string reason, bool failure) {
  if (connection.closed) return;
  connection.closed = true;
  if (!failure) return;
  {
    std::lock_guard lock(stats_mu_);
    if (connection.state == Connection::State::kHandshake) {
      ++stats_.handshake_failures;
    } else {
      ++stats_.cut_off;
    }
  }
  ReportFailure(std::move(reason), Clock::now());
}

void Server::ReportFailure(std::string reason, Clock::time_point now) {
  {
    std::lock_guard lock(stats_mu_);
    stats_.last_failure = reason;
  }
  std::optional<FailureReport> report = failures_.Add(std::move(reason), now);
  if (report && options_.on_failure) options_.on_failure(*report);
}

void Server::ReportPendingFailures() {
  std::optional<FailureReport> report = failures_.TakePending();
  if (report && options_.on_failure) options_.on_failure(*report);
}

bool Server::MayEvict(const Connection& connection) const {
  if (connection.closed || connection.heard) return false;
  if (connection.session != nullptr && connection.session->established()) return false;
  // Bytes the loop has not read yet count: the real client writes its first flight right
  // after connecting, possibly after the poll that preceded this accept.
  int pending = 0;
  return ::ioctl(connection.fd, FIONREAD, &pending) == 0 && pending == 0;
}

void Server::Accept(Clock::time_point now) {
  size_t established = 0;
  size_t silent = 0;
  for (const auto& c : connections_) {
    if (c->closed) continue;
    if (c->session != nullptr && c->session->established()) {
      ++established;
    } else if (!c->heard) {
      ++silent;
    }
  }
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors the pending connection stays queued and the socket stays readable:
      // pause accepting for a moment rather than spin on it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused_until_ = now + std::chrono::milliseconds(100);
        ReportFailure(std::string("accept: ") + std::strerror(errno), now);
      }
      return;
    }
    if (options_.admit) {
      const Admission admission = options_.admit(fd);
      if (admission != Admission::kAdmit) {
        {
          std::lock_guard lock(stats_mu_);
          ++stats_.turned_away;
        }
        ::close(fd);
        ReportFailure(admission == Admission::kOtherUser
                          ? "connection refused: another user"
                          : "connection refused: the peer had closed its socket",
                      now);
        continue;
      }
    }
    // Accepted and closed at once rather than left queued: a refused peer learns it at once,
    // and the queue keeps moving for the real client behind it.
    auto refuse = [&](const char* why) {
      {
        std::lock_guard lock(stats_mu_);
        ++stats_.refused;  // counted before the peer can see the close
      }
      ::close(fd);
      ReportFailure(why, now);
    };
    if (established >= options_.max_connections) {
      refuse("connection refused: connection limit");
      continue;
    }
    if (silent >= options_.max_silent_connections) {
      // The oldest connection that has not said a word gives way: no handshake is under way on
      // it, and the real client, which speaks as soon as it connects, is never the one for long.
      // The list is in the order of acceptance.
      Connection* oldest = nullptr;
      for (auto& c : connections_) {
        if (MayEvict(*c)) {
          oldest = c.get();
          break;
        }
      }
      if (oldest == nullptr) {
        refuse("connection refused: silent connection limit");
        continue;
      }
      {
        std::lock_guard lock(stats_mu_);
        ++stats_.evicted;
      }
      oldest->closed = true;
      --silent;
      ReportFailure("silent connection closed for a newer one", now);
    }
    ++silent;
    // Nothing is set up for the peer until it speaks (StartHandshake): a silent connection
    // costs a descriptor and this record.
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->accepted_at = now;
    connections_.push_back(std::move(connection));
    std::lock_guard lock(stats_mu_);
    ++stats_.accepted;
  }
}

std::unique_ptr<Session> Server::NewSession() {
  return std::make_unique<Session>(&methods_, options_.limits, static_cast<CallHost*>(this),
                                   static_cast<CallObserver*>(this));
}

bool Server::StartHandshake(Connection& connection, size_t* speaking) {
  char byte;
  ssize_t n = ::recv(connection.fd, &byte, 1, MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    Drop(connection, "connection closed before its handshake", true);
    return false;
  }
  if (*speaking >= options_.max_handshakes) {
    Drop(connection, "connection closed: handshake limit", true);
    return false;
  }
  ++*speaking;
  connection.heard = true;
  int one = 1;
  ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls_context_ != nullptr) {
    connection.ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    SSL_set_fd(connection.ssl, connection.fd);
    SSL_set_accept_state(connection.ssl);
  } else {
    connection.state = Connection::State::kOpen;
    connection.session = NewSession();
  }
  return true;
}

void Server::Handshake(Connection& connection) {
  ERR_clear_error();
  int rv = SSL_do_handshake(connection.ssl);
  if (rv == 1) {
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(connection.ssl, &alpn, &alpn_len);
    if (alpn_len != 2 || std::memcmp(alpn, "h2", 2) != 0) {
      return Drop(connection, "TLS handshake without ALPN h2", true);
    }
    connection.state = Connection::State::kOpen;
    connection.session = NewSession();
    return;
  }
  int error = SSL_get_error(connection.ssl, rv);
  if (error == SSL_ERROR_WANT_READ) return;
  if (error == SSL_ERROR_WANT_WRITE) {
    connection.write_blocked = true;
    return;
  }
  Drop(connection, OpenSslError("TLS handshake refused"), true);
}

void Server::ReadFrom(Connection& connection) {
  char buffer[kReadChunk];
  if (connection.state == Connection::State::kDraining) {
    for (int i = 0; i < kReadsPerTurn; ++i) {
      ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return Drop(connection, "", false);
      }
      if (n < 0) return;
    }
    return;
  }
  connection.read_wants_write = false;
  connection.read_again = false;
  for (int i = 0; !connection.closed; ++i) {
    if (i == kReadsPerTurn) {
      connection.read_again = true;
      return;
    }
    ssize_t n;
    if (connection.ssl != nullptr) {
      ERR_clear_error();
      int rv = SSL_read(connection.ssl, buffer, sizeof buffer);
      if (rv <= 0) {
        int error = SSL_get_error(connection.ssl, rv);
        if (error == SSL_ERROR_WANT_READ) return;
        if (error == SSL_ERROR_WANT_WRITE) {
          connection.read_wants_write = true;
          return;
        }
        if (error == SSL_ERROR_ZERO_RETURN) return Drop(connection, "peer closed", false);
        return Drop(connection, OpenSslError("TLS read failed"), error != SSL_ERROR_SYSCALL);
      }
      n = rv;
    } else {
      n = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return Drop(connection, std::string("read failed: ") + std::strerror(errno), false);
      }
      if (n == 0) return Drop(connection, "peer closed", false);
    }
    if (!connection.session->Receive(std::string_view(buffer, static_cast<size_t>(n)))) {
      return CutOff(connection);
    }
  }
}

void Server::CutOff(Connection& connection) {
  // Whatever else the peer sends is ignored; the GOAWAY gets a moment to leave.
  const Clock::time_point now = Clock::now();
  connection.state = Connection::State::kDraining;
  connection.close_by = now + kLinger;
  {
    std::lock_guard lock(stats_mu_);
    ++stats_.cut_off;
  }
  ReportFailure("connection cut off: " + connection.session->failure(), now);
}

void Server::Flush(Connection& connection) {
  if (connection.closed || connection.session == nullptr) return;
  connection.write_blocked = false;
  for (;;) {
    if (connection.out_offset == connection.out.size()) {
      connection.out.clear();
      connection.out_offset = 0;
      connection.session->Produce(&connection.out, kWriteChunk);
      if (connection.out.empty()) break;
    }
    const char* data = connection.out.data() + connection.out_offset;
    size_t size = connection.out.size() - connection.out_offset;
    if (connection.ssl != nullptr) {
      ERR_clear_error();
      int rv = SSL_write(connection.ssl, data, static_cast<int>(size));
      if (rv <= 0) {
        int error = SSL_get_error(connection.ssl, rv);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
          connection.write_blocked = true;
          return;
        }
        return Drop(connection, OpenSslError("TLS write failed"), false);
      }
      connection.out_offset += static_cast<size_t>(rv);
    } else {
      ssize_t n = ::send(connection.fd, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          connection.write_blocked = true;
          return;
        }
        return Drop(connection, std::string("write failed: ") + std::strerror(errno), false);
      }
      connection.out_offset += static_cast<size_t>(n);
    }
  }
  if (connection.state != Connection::State::kDraining && !connection.session->failure().empty()) {
    CutOff(connection);  // nghttp2 found the fault while sending
  }
  if (connection.state == Connection::State::kDraining) {
    // The GOAWAY is out. Closing with the peer's bytes unread would reset the connection and
    // could destroy the GOAWAY before the peer reads it, so the input is drained until the
    // peer closes or the linger time ends.
    if (!connection.half_closed) {
      ::shutdown(connection.fd, SHUT_WR);
      connection.half_closed = true;
    }
    return;
  }
  if (connection.session->Done()) {
    // Both sides are finished, yet the peer may still have frames in flight (window updates, an
    // END_STREAM that crossed our trailers). Closing with them unread would reset the connection,
    // and a reset can destroy our last frames, trailers included, before the peer reads them. So
    // the connection ends as a dropped one does: our side shut, the input drained until the peer
    // closes or the linger time ends.
    connection.state = Connection::State::kDraining;
    connection.close_by = Clock::now() + kLinger;
    ::shutdown(connection.fd, SHUT_WR);
    connection.half_closed = true;
  }
}

void Server::Loop() {
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  bool accepting = true;
  bool going_away = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> shutdown_at;
    {
      std::lock_guard lock(post_mu_);
      shutdown_at = shutdown_deadline_;
    }
    if (shutdown_at && !going_away) {
      going_away = true;
      accepting = false;
      for (auto& c : connections_) {
        if (c->state == Connection::State::kOpen) {
          c->session->GoAway();
        } else if (c->state == Connection::State::kHandshake) {
          Drop(*c, "", false);
        }
      }
    }
    if (shutdown_at && now >= *shutdown_at) {
      for (auto& c : connections_) {
        if (c->session != nullptr && !c->closed) {
          c->session->CancelAll(CancelReason::kServerShutdown);
          Flush(*c);  // best effort: RST_STREAM and GOAWAY if the socket takes them now
        }
      }
      connections_.clear();
      RemoveClosed();
      ReportPendingFailures();
      return;
    }

    // Timers: handshakes, deadlines of calls, draining connections.
    std::optional<Clock::time_point> wake_at = shutdown_at;
    auto earliest = [&](Clock::time_point t) {
      if (!wake_at || t < *wake_at) wake_at = t;
    };
    for (auto& c : connections_) {
      if (c->closed) continue;
      if (c->session == nullptr || !c->session->established()) {
        Clock::time_point limit = c->accepted_at + options_.handshake_timeout;
        if (now >= limit) {
          Drop(*c, "no HTTP/2 connection within the handshake time-out", true);
          continue;
        }
        earliest(limit);
      }
      if (c->close_by) {
        if (now >= *c->close_by) {
          Drop(*c, "", false);
          continue;
        }
        earliest(*c->close_by);
      }
      if (c->session != nullptr) {
        c->session->ExpireDeadlines(now);
        if (auto deadline = c->session->NextDeadline()) earliest(*deadline);
        Flush(*c);
      }
    }
    if (std::optional<FailureReport> report = failures_.Due(now)) {
      if (options_.on_failure) options_.on_failure(*report);
    }
    if (auto due = failures_.next_due()) earliest(*due);
    RemoveClosed();
    if (going_away && connections_.empty()) {
      ReportPendingFailures();
      return;
    }

    fds.clear();
    polled.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    const bool accept_now = accepting && Clock::now() >= accept_paused_until_;
    if (accept_now) {
      fds.push_back({listen_fd_, POLLIN, 0});
    } else if (accepting) {
      earliest(accept_paused_until_);
    }
    const size_t first = fds.size();
    for (auto& c : connections_) {
      short events = 0;
      if (c->state != Connection::State::kDraining || c->half_closed) events |= POLLIN;
      if (c->write_blocked || c->read_wants_write) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
      polled.push_back(c.get());
    }
    int timeout_ms = -1;
    bool read_again = false;
    for (const auto& c : connections_) read_again = read_again || c->read_again;
    if (read_again) {
      timeout_ms = 0;
    } else if (wake_at) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - Clock::now()).count();
      timeout_ms = static_cast<int>(std::max<int64_t>(0, wait));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;

    if (fds[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    std::vector<std::shared_ptr<ServerCall>> posted;
    {
      std::lock_guard lock(post_mu_);
      posted.swap(posted_);
    }
    size_t speaking = 0;  // handshakes under way
    for (const auto& c : connections_) {
      if (!c->closed && c->heard && (c->session == nullptr || !c->session->established())) {
        ++speaking;
      }
    }
    for (const auto& call : posted) {
      if (Session* session = call->session_) session->Update(call.get());
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      Connection& c = *polled[i];
      short revents = fds[first + i].revents;
      if (c.closed) continue;
      bool just_opened = false;
      if (c.state == Connection::State::kHandshake) {
        if (!c.heard) {
          if (revents == 0 || !StartHandshake(c, &speaking)) continue;
        }
        if (c.ssl != nullptr) {
          Handshake(c);
          if (c.state == Connection::State::kHandshake || c.closed) continue;
        }
        just_opened = true;  // the client's first frames may already sit in TLS's buffer
      }
      if (just_opened || c.read_again || (revents & (POLLIN | POLLHUP | POLLERR)) ||
          (c.read_wants_write && (revents & POLLOUT))) {
        if (c.state != Connection::State::kHandshake) ReadFrom(c);
      }
      if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) Drop(c, "peer closed", false);
    }
    // After the reads, so that a peer's first frames count before the limit looks at it.
    if (accept_now && (fds[1].revents & POLLIN)) Accept(Clock::now());
    for (auto& c : connections_) Flush(*c);
    RemoveClosed();
  }
}

void Server::RemoveClosed() {
  connections_.remove_if([](const auto& c) { return c->closed; });
  size_t handshakes = 0;
  size_t silent = 0;
  for (const auto& c : connections_) {
    if (c->session != nullptr && c->session->established()) continue;
    ++(c->heard ? handshakes : silent);
  }
  std::lock_guard lock(stats_mu_);
  stats_.open = connections_.size();
  stats_.handshakes = handshakes;
  stats_.silent = silent;
}

}  // namespace tfplugin::plugin::h2
