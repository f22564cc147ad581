// HttpClient over plain sockets and OpenSSL: HTTP/1.1 with keep-alive, CONNECT tunnels through
// http proxies, and waits that a stop request or the deadline ends at once.
#include "net/http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "net/http_common.h"

namespace tfplugin::net {

using base::Error;
using base::ErrorKind;
using base::Result;
namespace {

using namespace internal;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Connections one client holds at most, busy or idle; further exchanges wait for one to be free.
constexpr std::size_t kMaxConnections = 32;
// The head of an answer (status line and headers) may be at most this long.
constexpr std::size_t kMaxHeadBytes = 1 << 20;

// How one step of an exchange ended.
enum class Fail { kNone, kTransport, kTimeout, kCancelled };

struct Step {
  Fail fail = Fail::kNone;
  std::string why;  // for kTransport
  bool ok() const { return fail == Fail::kNone; }
};

Step Transport(std::string why) { return {Fail::kTransport, std::move(why)}; }

// strerror in the lower case of Go's messages ("connection refused").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// OpenSSL writes through write(2), which raises SIGPIPE on a connection the peer has closed. The
// signal is held back on this thread for the duration of one call and a SIGPIPE the call raised is
// taken off, so the process keeps whatever disposition its owner chose.
class PipeGuard {
 public:
  PipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeGuard(const PipeGuard&) = delete;
  PipeGuard& operator=(const PipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// What one OpenSSL I/O call returned, and SSL_get_error's reading of it.
struct TlsOutcome {
  int rc;
  int err;
};

// Runs one OpenSSL I/O call on `ssl` with SIGPIPE held back and a clean error queue, so that
// SSL_get_error and errno speak of this call alone.
template <typename Call>
TlsOutcome TlsIo(SSL* ssl, Call call) {
  PipeGuard guard;
  ERR_clear_error();
  errno = 0;
  const int rc = call();
  return {rc, SSL_get_error(ssl, rc)};
}

// Bounds every wait of one exchange by its deadline and its stop request. A stop writes to an
// eventfd that each poll watches beside the socket, so it ends a wait at once. Once a request that
// must finish has gone out, the stop is no longer watched.
class Waiter {
 public:
  Waiter(std::stop_token stop, Clock::time_point deadline, bool finish_once_sent)
      : stop_(std::move(stop)), deadline_(deadline), finish_once_sent_(finish_once_sent) {
    if (stop_.stop_possible()) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ >= 0) callback_.emplace(stop_, Wake{wake_});
    }
  }
  ~Waiter() {
    callback_.reset();  // waits for a running callback, so the eventfd outlives it
    if (wake_ >= 0) ::close(wake_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool Cancelled() const { return stop_.stop_requested() && !Shielded(); }
  // The request has begun to go out on an established connection.
  void MarkSent() { sent_ = true; }

  // Until `fd` is ready for `events` (or has an error to report).
  Step Wait(int fd, short events) const {
    while (true) {
      if (Cancelled()) return {Fail::kCancelled, ""};
      const auto now = Clock::now();
      if (now >= deadline_) return {Fail::kTimeout, ""};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
      // Without an eventfd (none could be made) a possible stop is checked every 50 ms.
      const long long cap = wake_ < 0 && stop_.stop_possible() ? 50 : INT_MAX;
      const int timeout = static_cast<int>(std::min<long long>(left, cap));
      const nfds_t n = (wake_ >= 0 && !Shielded()) ? 2 : 1;
      const int r = ::poll(fds, n, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Transport("poll: " + ErrnoText(errno));
      }
      if (r > 0 && fds[0].revents != 0) return {};
    }
  }

 private:
  struct Wake {
    int fd;
    void operator()() const {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  bool Shielded() const { return finish_once_sent_ && sent_; }

  std::stop_token stop_;
  Clock::time_point deadline_;
  bool finish_once_sent_;
  bool sent_ = false;
  int wake_ = -1;
  std::optional<std::stop_callback<Wake>> callback_;
};

// One connection: a socket, its TLS session if any, and bytes read but not yet consumed. Owned by
// one exchange at a time (or idle in the pool).
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string key;  // where it leads: "scheme://host:port via proxy"
  std::string in;
  bool received = false;           // a byte of an answer arrived in the current exchange
  long verify_result = X509_V_OK;  // why the TLS handshake refused the server's certificate

  Conn() = default;
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

std::string TlsErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "unknown error";
}

// Appends what the connection has to c.in; *eof once the peer closed it.
Step ReadSome(Conn& c, const Waiter& w, bool* eof) {
  char buf[16384];
  *eof = false;
  while (true) {
    if (c.ssl != nullptr) {
      std::size_t n = 0;
      const auto [rc, err] = TlsIo(c.ssl, [&] { return SSL_read_ex(c.ssl, buf, sizeof buf, &n); });
      if (rc == 1) {
        c.in.append(buf, n);
        c.received = true;
        return {};
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Step s = w.Wait(c.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !s.ok()) {
          return s;
        }
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
        *eof = true;
        return {};
      }
      if (err == SSL_ERROR_SYSCALL) return Transport("read: " + ErrnoText(errno));
      return Transport("local error: tls: " + TlsErrorText());
    }
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
      c.received = true;
      return {};
    }
    if (n == 0) {
      *eof = true;
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Step s = w.Wait(c.fd, POLLIN); !s.ok()) return s;
      continue;
    }
    return Transport("read: " + ErrnoText(errno));
  }
}

Step WriteAll(Conn& c, const Waiter& w, std::string_view data) {
  while (!data.empty()) {
    if (c.ssl != nullptr) {
      std::size_t n = 0;
      const auto [rc, err] =
          TlsIo(c.ssl, [&] { return SSL_write_ex(c.ssl, data.data(), data.size(), &n); });
      if (rc == 1) {
        data.remove_prefix(n);
        continue;
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Step s = w.Wait(c.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !s.ok()) {
          return s;
        }
        continue;
      }
      if (err == SSL_ERROR_SYSCALL) {
        return Transport("write: " + ErrnoText(errno != 0 ? errno : EPIPE));
      }
      return Transport("local error: tls: " + TlsErrorText());
    }
    const ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Step s = w.Wait(c.fd, POLLOUT); !s.ok()) return s;
      continue;
    }
    return Transport("write: " + ErrnoText(errno));
  }
  return {};
}

// Whether an idle connection can carry another exchange: the peer has neither closed it nor sent
// anything unasked. TLS records that carry no data (session tickets) are consumed on the way.
bool StillOpen(Conn& c) {
  pollfd p{c.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  if (!c.in.empty()) return false;
  char byte;
  if (c.ssl != nullptr) {
    std::size_t n = 0;
    const auto [rc, err] = TlsIo(c.ssl, [&] { return SSL_read_ex(c.ssl, &byte, 1, &n); });
    return rc != 1 && err == SSL_ERROR_WANT_READ;
  }
  const ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// host:port as Go writes a dial address.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// A name lookup on a thread of its own: getaddrinfo cannot be interrupted, and a stop or the
// deadline must still end the wait for it. An abandoned lookup finishes alone, and the last owner
// of its state frees what it found.
struct Lookup {
  std::mutex mu;  // guards result and rc
  addrinfo* result = nullptr;
  int rc = 0;
  int done = -1;  // an eventfd, written when the lookup ends

  ~Lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
    if (done >= 0) ::close(done);
  }
};

// What Resolve returns when the stop or the deadline came first.
constexpr int kLookupEnded = 1 << 20;

int Resolve(const std::string& host, const std::string& port, const Waiter& w, addrinfo** out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, out) == 0) return 0;
  hints.ai_flags = 0;
  auto lookup = std::make_shared<Lookup>();
  lookup->done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    if (lookup->done < 0) throw std::system_error(errno, std::generic_category());
    std::thread([lookup, hints, host, port] {
      addrinfo* result = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
      {
        std::lock_guard<std::mutex> lock(lookup->mu);
        lookup->result = result;
        lookup->rc = rc;
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(lookup->done, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    return ::getaddrinfo(host.c_str(), port.c_str(), &hints, out);  // no thread to be had
  }
  if (!w.Wait(lookup->done, POLLIN).ok()) return kLookupEnded;
  std::lock_guard<std::mutex> lock(lookup->mu);
  *out = std::exchange(lookup->result, nullptr);
  return lookup->rc;
}

// A TCP connection to any of the host's addresses, tried in order.
Step Dial(const std::string& host, const std::string& port, const Waiter& w, int* out) {
  addrinfo* list = nullptr;
  if (const int rc = Resolve(host, port, w, &list); rc != 0) {
    if (rc == kLookupEnded)
      return w.Cancelled() ? Step{Fail::kCancelled, ""} : Step{Fail::kTimeout, ""};
    const std::string why =
        rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Transport("dial tcp: lookup " + host + ": " + why);
  }
  int last = ECONNREFUSED;
  Step result;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (Step s = w.Wait(fd, POLLOUT); !s.ok()) {
        ::close(fd);
        ::freeaddrinfo(list);
        return s;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(list);
      *out = fd;
      return {};
    }
    last = errno;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return Transport("dial tcp " + JoinHostPort(host, port) + ": connect: " + ErrnoText(last));
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string VerifyErrorText(long result, const std::string& host) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "certificate is not valid for " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate has expired or is not yet valid";
    default:
      return X509_verify_cert_error_string(result);
  }
}

// The verification failures a root found in a file of a certificate directory, under a name other
// than its subject hash, could cure.
bool IssuerUnknown(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

// Adds every certificate of every regular file in `dir` to `store`, whatever the file names.
// Other PEM blocks (keys, CRLs) and unreadable files are passed over.
void AddCertificatesOfDir(const std::string& dir, X509_STORE* store) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    BIO* in = BIO_new_file(path.c_str(), "r");
    if (in == nullptr) continue;
    while (X509* x = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);  // a duplicate (a hashed name's link) is no error
      X509_free(x);
    }
    BIO_free(in);
  }
  ::closedir(d);
  ERR_clear_error();
}

// TLS over c.fd to `host`, its certificate verified for that name or address.
Step Handshake(Conn& c, SSL_CTX* ctx, const std::string& host, const Waiter& w) {
  c.ssl = SSL_new(ctx);
  if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
    return Transport("local error: tls: " + TlsErrorText());
  }
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(c.ssl, host.c_str());
    SSL_set1_host(c.ssl, host.c_str());
  }
  while (true) {
    const auto [rc, err] = TlsIo(c.ssl, [&] { return SSL_connect(c.ssl); });
    if (rc == 1) return {};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Step s = w.Wait(c.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !s.ok()) return s;
      continue;
    }
    if (const long v = SSL_get_verify_result(c.ssl); v != X509_V_OK) {
      ERR_clear_error();
      c.verify_result = v;
      return Transport("tls: failed to verify certificate: x509: " + VerifyErrorText(v, host));
    }
    if (err == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      return Transport(errno != 0 ? "tls: handshake: " + ErrnoText(errno) : "tls: handshake: EOF");
    }
    return Transport("tls: handshake failure: " + TlsErrorText());
  }
}

// One line of c.in (without its CR LF), reading more as needed.
Step ReadLine(Conn& c, const Waiter& w, std::size_t limit, std::string* line) {
  while (true) {
    const std::size_t nl = c.in.find('\n');
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end > 0 && c.in[end - 1] == '\r') --end;
      line->assign(c.in, 0, end);
      c.in.erase(0, nl + 1);
      return {};
    }
    if (c.in.size() > limit) return Transport("line too long");
    bool eof = false;
    if (Step s = ReadSome(c, w, &eof); !s.ok()) return s;
    if (eof) return Transport(c.received ? "unexpected EOF" : "EOF");
  }
}

struct Head {
  long status = 0;
  bool http10 = false;
  std::string reason;
  Headers headers;

  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::AsciiLower(k) == name) return v;
    }
    return std::nullopt;
  }
  // Whether the comma-separated header `name` holds `token`.
  bool HasToken(std::string_view name, std::string_view token) const {
    for (const auto& [k, v] : headers) {
      if (base::AsciiLower(k) != name) continue;
      std::size_t start = 0;
      while (start <= v.size()) {
        std::size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        if (base::AsciiLower(Trim(std::string_view(v).substr(start, comma - start))) == token)
          return true;
        start = comma + 1;
      }
    }
    return false;
  }
};

// The status line and headers of one answer.
Step ReadHead(Conn& c, const Waiter& w, Head* head) {
  std::string line;
  if (Step s = ReadLine(c, w, kMaxHeadBytes, &line); !s.ok()) return s;
  // "HTTP/1.1 200 OK": a minor version digit and a status of three digits, 100 to 999.
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !digit(line[7]) || line[8] != ' ' ||
      line[9] == '0' || !std::all_of(line.begin() + 9, line.begin() + 12, digit) ||
      (line.size() > 12 && line[12] != ' ')) {
    return Transport("malformed HTTP response \"" + line.substr(0, 64) + "\"");
  }
  head->http10 = line[7] == '0';
  head->status = std::strtol(line.substr(9, 3).c_str(), nullptr, 10);
  head->reason = line.size() > 13 ? line.substr(13) : "";
  head->headers.clear();
  std::size_t total = line.size();
  while (true) {
    if (Step s = ReadLine(c, w, kMaxHeadBytes, &line); !s.ok()) {
      if (s.why == "EOF") s.why = "unexpected EOF";
      return s;
    }
    total += line.size();
    if (total > kMaxHeadBytes) {
      return Transport("server response headers exceeded " + std::to_string(kMaxHeadBytes) +
                       " bytes");
    }
    if (line.empty()) return {};
    if ((line[0] == ' ' || line[0] == '\t') && !head->headers.empty()) {
      head->headers.back().second += " " + Trim(line);  // an obsolete folded line
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Transport("malformed MIME header line: " + line.substr(0, 64));
    }
    head->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
}

// Moves up to `n` bytes of c.in to the body, at most up to `max` bytes in all. False once the cap
// cut the body short.
bool Take(Conn& c, std::size_t n, std::size_t max, std::string* body) {
  n = std::min(n, c.in.size());
  const std::size_t room = max - body->size();
  const bool fits = n <= room;
  body->append(c.in, 0, std::min(n, room));
  c.in.erase(0, n);
  return fits;
}

// Moves the next `size` bytes of the connection to the body, reading as needed. False when the
// connection ends or fails first, or the cap cut the body short.
bool TakeExactly(Conn& c, const Waiter& w, unsigned long long size, std::size_t max,
                 std::string* body) {
  bool eof = false;
  for (unsigned long long left = size; left > 0;) {
    if (c.in.empty()) {
      if (!ReadSome(c, w, &eof).ok() || eof) return false;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(left, c.in.size()));
    if (!Take(c, n, max, body)) return false;
    left -= n;
  }
  return true;
}

// Reads an answer's body as its head frames it, at most `max` bytes of it. Returns whether the
// connection is left at the end of the answer (so it may carry another exchange). A failure only
// shortens the body.
bool ReadBody(Conn& c, const Waiter& w, const Head& head, bool no_body, std::size_t max,
              std::string* body) {
  if (no_body) return true;
  bool eof = false;
  if (head.HasToken("transfer-encoding", "chunked")) {
    std::string line;
    while (true) {
      if (!ReadLine(c, w, 4096, &line).ok()) return false;
      const std::string size_text = Trim(line.substr(0, line.find(';')));
      char* end = nullptr;
      const unsigned long long size = std::strtoull(size_text.c_str(), &end, 16);
      if (size_text.empty() || *end != '\0') return false;
      if (size == 0) {
        do {  // trailers, up to the blank line
          if (!ReadLine(c, w, 65536, &line).ok()) return false;
        } while (!line.empty());
        return true;
      }
      if (!TakeExactly(c, w, size, max, body)) return false;
      if (!ReadLine(c, w, 2, &line).ok() || !line.empty()) return false;
    }
  }
  if (auto length = head.Get("content-length")) {
    char* end = nullptr;
    const unsigned long long size = std::strtoull(length->c_str(), &end, 10);
    if (!length->empty() && *end == '\0' && length->find('-') == std::string::npos) {
      return TakeExactly(c, w, size, max, body);
    }
  }
  // Unframed: the body runs to the end of the connection.
  while (true) {
    if (!Take(c, c.in.size(), max, body)) return false;
    if (!ReadSome(c, w, &eof).ok() || eof) {
      Take(c, c.in.size(), max, body);
      return false;
    }
  }
}

// The parts of a URL a request is made of.
struct Target {
  std::string scheme;     // "http" or "https"
  std::string host;       // lower case, IPv6 without brackets
  std::string port;       // digits
  std::string authority;  // host[:port] as written, for the Host header
  std::string userinfo;   // as written (for a proxy's credentials)
  std::string path;       // path and query, escaped, never empty ("/")
};

bool IsHex(char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }

// Parses an absolute http(s) URL; the error text follows Go's url.Parse.
Result<Target> ParseTarget(const std::string& url) {
  auto fail = [&](const std::string& why) {
    return Error(ErrorKind::kInvalidRequest, "parse \"" + url + "\": " + why);
  };
  Target t;
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos) return fail("missing host");
  t.scheme = base::AsciiLower(url.substr(0, colon));
  std::string rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t path_at = rest.find_first_of("/?");
  std::string authority = rest.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "" : rest.substr(path_at);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    t.userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
  }
  t.authority = authority;
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    t.host = base::AsciiLower(authority.substr(1, close - 1));
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      return fail("invalid port \"" + after + "\" after host");
    }
    if (!after.empty()) port = after.substr(1);
  } else {
    const std::size_t pc = authority.rfind(':');
    t.host = base::AsciiLower(authority.substr(0, pc));
    if (pc != std::string::npos) port = authority.substr(pc + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
      port.size() > 5) {
    return fail("invalid port \":" + port + "\" after host");
  }
  if (t.host.empty()) return fail("no Host in request URL");
  for (const char ch : t.host) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7f || std::strchr("\"<>\\^`{|}/?#@", ch) != nullptr) {
      return fail(std::string("invalid character \"") + ch + "\" in host name");
    }
  }
  t.port = port.empty() ? (t.scheme == "https" ? "443" : "80") : port;
  if (path.empty() || path[0] == '?') path.insert(0, "/");
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto u = static_cast<unsigned char>(path[i]);
    if (path[i] == '%') {
      if (i + 2 >= path.size() || !IsHex(path[i + 1]) || !IsHex(path[i + 2])) {
        return fail("invalid URL escape \"" + path.substr(i, 3) + "\"");
      }
      t.path += path.substr(i, 3);
      i += 2;
    } else if (u <= 0x20 || u >= 0x7f) {
      t.path += '%';
      t.path += kHex[u >> 4];
      t.path += kHex[u & 15];
    } else {
      t.path += path[i];
    }
  }
  return t;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string seg = path.substr(start, slash - start);
    const bool last = slash == path.size();
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (seg == ".") {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    start = slash + 1;
  }
  std::string result;
  for (const auto& seg : out) result += "/" + seg;
  return result.empty() ? "/" : result;
}

// Resolves a Location value against the URL it answered (RFC 3986, 5.2); empty if it cannot.
std::string ResolveLocation(const std::string& base, std::string location) {
  location = Trim(location);
  if (HasControlCharacter(location) || location.find(' ') != std::string::npos) return "";
  location = location.substr(0, location.find('#'));
  const URLParts loc = SplitURL(location);
  if (!loc.scheme.empty()) return location;
  const std::size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return "";
  const std::string scheme = base.substr(0, scheme_end);
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  std::string rest = base.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t path_at = rest.find_first_of("/?");
  const std::string origin = scheme + "://" + rest.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "/" : rest.substr(path_at);
  const std::size_t query_at = path.find('?');
  const std::string base_path = path.substr(0, query_at);
  if (location.empty()) return origin + path;
  if (location[0] == '?') return origin + (base_path.empty() ? "/" : base_path) + location;
  std::string merged;
  if (location[0] == '/') {
    merged = location;
  } else {
    const std::size_t last = base_path.rfind('/');
    merged = (last == std::string::npos ? "/" : base_path.substr(0, last + 1)) + location;
  }
  const std::size_t q = merged.find('?');
  const std::string query = q == std::string::npos ? "" : merged.substr(q);
  return origin + RemoveDotSegments(merged.substr(0, q)) + query;
}

// At most kMaxConnections connections, busy or idle. Thread-safe.
class Pool {
 public:
  // An idle connection to `key`, or nullptr with a place kept for a new one. Waits while every
  // place is busy; false when the stop or the deadline comes first.
  bool Take(const std::string& key, std::stop_token stop, Clock::time_point deadline,
            std::unique_ptr<Conn>* out) {
    std::unique_ptr<Conn> evicted;
    std::unique_lock<std::mutex> lock(mu_);
    if (!freed_.wait_until(lock, stop, deadline,
                           [&] { return !idle_.empty() || open_ < kMaxConnections; })) {
      return false;
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key != key) continue;
      *out = std::move(*it);
      idle_.erase(std::next(it).base());
      return true;
    }
    if (open_ < kMaxConnections) {
      ++open_;
    } else {
      // Every place is taken and the idle connections lead elsewhere: the least recently used
      // gives its place up.
      evicted = std::move(idle_.front());
      idle_.pop_front();
    }
    lock.unlock();
    out->reset();
    return true;  // `evicted` closes here, outside the lock
  }

  // Takes back a connection that may carry another exchange.
  void Put(std::unique_ptr<Conn> c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_.push_back(std::move(c));
    }
    freed_.notify_one();
  }

  // Gives up a place whose connection is closed (or was never opened).
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --open_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;  // guards idle_ and open_
  std::condition_variable_any freed_;
  std::deque<std::unique_ptr<Conn>> idle_;  // least recently used first
  std::size_t open_ = 0;                    // places taken: busy, idle or being opened
};

// One request as it goes out on one hop.
struct Outgoing {
  const Target* target;
  std::string method;
  const Headers* headers;
  const std::optional<std::string>* body;
  bool keep_authorization = true;
  std::size_t max_body = 0;
  bool finish_once_sent = false;
};

std::string RequestBytes(const Outgoing& o, const Target* proxy) {
  const Target& t = *o.target;
  const bool absolute = proxy != nullptr && t.scheme == "http";
  std::string out = o.method + " ";
  out += absolute ? t.scheme + "://" + t.authority + t.path : t.path;
  out += " HTTP/1.1\r\n";
  bool has_host = false;
  std::string lines;
  for (const auto& [name, value] : *o.headers) {
    const std::string lname = base::AsciiLower(name);
    if (lname == "authorization" && !o.keep_authorization) continue;
    if (lname == "content-type" && !o.body->has_value()) continue;
    if (lname == "content-length" || lname == "transfer-encoding") continue;
    if (lname == "host") has_host = true;
    lines += name + ": " + value + "\r\n";
  }
  if (!has_host) out += "Host: " + t.authority + "\r\n";
  out += lines;
  if (absolute && !proxy->userinfo.empty()) {
    out += "Proxy-Authorization: Basic " + Base64(PercentDecode(proxy->userinfo)) + "\r\n";
  }
  if (o.body->has_value() || o.method == "POST" || o.method == "PUT" || o.method == "PATCH") {
    out +=
        "Content-Length: " + std::to_string(o.body->has_value() ? (*o.body)->size() : 0) + "\r\n";
  }
  out += "\r\n";
  if (o.body->has_value()) out += **o.body;
  return out;
}

}  // namespace

struct HttpClient::Impl {
  SSL_CTX* ctx = nullptr;
  // Trust settings, read once; the roots are loaded by the first TLS handshake. A directory is
  // searched by hashed file name as a certificate is needed: reading a large one whole costs
  // hundreds of milliseconds. Only when a handshake finds no issuer that way are SSL_CERT_DIR's
  // directories read whole, once, since their files may have any names.
  std::string ca_file;
  std::vector<std::string> ca_dirs;
  bool ca_dirs_from_env = false;
  std::once_flag roots_loaded;
  std::once_flag dirs_read_whole;
  std::atomic<bool> dirs_whole{false};  // set once every file of ca_dirs is in the store

  // Proxy variables, read once.
  std::vector<std::pair<std::string, std::string>> proxy_env;

  Pool pool;
  std::atomic<long> connections{0};

  explicit Impl(const base::Getenv& getenv) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A server may close without close_notify; the framing of the answer says whether it is whole.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    const std::optional<std::string> file = getenv("SSL_CERT_FILE");
    if (file && !file->empty()) ca_file = *file;  // else the system's bundle, found when needed
    const std::optional<std::string> dirs = getenv("SSL_CERT_DIR");
    // The system's own directories are kept by its tools under hashed names; they are never read
    // whole.
    ca_dirs_from_env = dirs && !dirs->empty();
    if (ca_dirs_from_env) {
      std::size_t start = 0;
      while (start <= dirs->size()) {
        std::size_t colon = dirs->find(':', start);
        if (colon == std::string::npos) colon = dirs->size();
        if (colon > start) ca_dirs.push_back(dirs->substr(start, colon - start));
        start = colon + 1;
      }
    } else {
      ca_dirs = {X509_get_default_cert_dir(), "/etc/ssl/certs", "/etc/pki/tls/certs"};
    }
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      if (std::optional<std::string> v = getenv(name)) proxy_env.emplace_back(name, *v);
    }
  }
  ~Impl() { SSL_CTX_free(ctx); }

  SSL_CTX* TlsContext() {
    std::call_once(roots_loaded, [this] {
      // A missing file or directory only means fewer roots: the handshake says what is missing.
      if (!ca_file.empty()) {
        SSL_CTX_load_verify_file(ctx, ca_file.c_str());
      } else {
        // OpenSSL is linked into the release binary, so its built-in path is the build machine's
        // layout; the bundle sits elsewhere on other distributions. The first one found serves.
        for (const char* bundle : {X509_get_default_cert_file(),
                                   "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu
                                   "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
                                   "/etc/ssl/ca-bundle.pem",              // openSUSE
                                   "/etc/pki/tls/cacert.pem",             // OpenELEC
                                   "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS
                                   "/etc/ssl/cert.pem"}) {                               // Alpine
          if (SSL_CTX_load_verify_file(ctx, bundle) == 1) break;
        }
      }
      for (const std::string& dir : ca_dirs) SSL_CTX_load_verify_dir(ctx, dir.c_str());
      ERR_clear_error();
    });
    return ctx;
  }

  // Puts every certificate of SSL_CERT_DIR's files in the store, once; concurrent callers wait for
  // the one that reads. The store locks itself against handshakes running meanwhile.
  void ReadCertDirsWhole() {
    std::call_once(dirs_read_whole, [this] {
      X509_STORE* store = SSL_CTX_get_cert_store(TlsContext());
      for (const std::string& dir : ca_dirs) AddCertificatesOfDir(dir, store);
      dirs_whole.store(true);
    });
  }

  std::string Proxy(std::string_view url) const {
    return ProxyForURL(url, [this](const char* name) -> std::optional<std::string> {
      for (const auto& [k, v] : proxy_env) {
        if (k == name) return v;
      }
      return std::nullopt;
    });
  }

  // A new connection to the target, through the proxy if there is one.
  Step Open(const Target& target, const Target* proxy, const Waiter& w, Conn& c) {
    if (proxy == nullptr) {
      if (Step s = Dial(target.host, target.port, w, &c.fd); !s.ok()) return s;
      connections.fetch_add(1);
      if (target.scheme == "https") return Handshake(c, TlsContext(), target.host, w);
      return {};
    }
    if (proxy->scheme != "http") {
      return Transport("proxyconnect tcp: unsupported proxy scheme \"" + proxy->scheme + "\"");
    }
    if (Step s = Dial(proxy->host, proxy->port, w, &c.fd); !s.ok()) {
      if (s.fail == Fail::kTransport) s.why = "proxyconnect tcp: " + s.why;
      return s;
    }
    connections.fetch_add(1);
    if (target.scheme != "https") return {};
    const std::string hostport = JoinHostPort(target.host, target.port);
    std::string connect = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n";
    if (!proxy->userinfo.empty()) {
      connect += "Proxy-Authorization: Basic " + Base64(PercentDecode(proxy->userinfo)) + "\r\n";
    }
    connect += "\r\n";
    if (Step s = WriteAll(c, w, connect); !s.ok()) return s;
    Head head;
    if (Step s = ReadHead(c, w, &head); !s.ok()) {
      if (s.fail == Fail::kTransport) s.why = "proxyconnect tcp: " + s.why;
      return s;
    }
    if (head.status < 200 || head.status > 299) {
      return Transport("proxyconnect tcp: " + std::to_string(head.status) +
                       (head.reason.empty() ? "" : " " + head.reason));
    }
    c.in.clear();
    c.received = false;
    return Handshake(c, TlsContext(), target.host, w);
  }

  // One request and its answer, on a pooled connection or a new one. Exchanges the caller must
  // not repeat are never sent twice.
  Result<HttpResponse> Exchange(std::stop_token stop, Clock::time_point deadline, const Outgoing& o,
                                const std::string& proxy_url) {
    std::optional<Target> proxy;
    if (!proxy_url.empty()) {
      Result<Target> p = ParseTarget(proxy_url);
      if (!p.ok()) return Error(ErrorKind::kTransport, "proxyconnect tcp: " + p.error().message());
      proxy = std::move(*p);
    }
    const Target& t = *o.target;
    const std::string key = t.scheme + "://" + JoinHostPort(t.host, t.port) + " via " + proxy_url;
    const std::string bytes = RequestBytes(o, proxy ? &*proxy : nullptr);

    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> c;
      if (!pool.Take(key, stop, deadline, &c)) {
        return Error(stop.stop_requested() ? ErrorKind::kCancelled : ErrorKind::kTimeout, "");
      }
      // A connection the server closed while idle is not worth a try; a retry gets a new one.
      if (c && (attempt > 0 || !StillOpen(*c))) c.reset();
      const bool reused = c != nullptr;
      const bool dirs_were_whole = dirs_whole.load();
      Waiter w(stop, deadline, o.finish_once_sent);
      Step s;
      if (!c) {
        c = std::make_unique<Conn>();
        c->key = key;
        s = Open(t, proxy ? &*proxy : nullptr, w, *c);
      }
      c->received = false;
      Head head;
      if (s.ok()) {
        w.MarkSent();
        s = WriteAll(*c, w, bytes);
      }
      // Interim (1xx) answers are skipped.
      while (s.ok() && (s = ReadHead(*c, w, &head)).ok() && head.status >= 100 &&
             head.status < 200) {
      }
      if (!s.ok()) {
        const bool lost = s.fail == Fail::kTransport && reused && !c->received;
        // Nothing of the request went out: a new handshake is safe whatever the method.
        const bool needs_dir_roots = s.fail == Fail::kTransport && !reused &&
                                     IssuerUnknown(c->verify_result) && ca_dirs_from_env &&
                                     !dirs_were_whole;
        c.reset();
        pool.Release();
        if (needs_dir_roots) {
          ReadCertDirsWhole();
          continue;
        }
        if (lost && attempt == 0) {
          if (MayResend(o.method)) continue;
          return Error(ErrorKind::kTransport,
                       "connection lost before any answer; not sent again, as the server may "
                       "have received it");
        }
        if (s.fail == Fail::kCancelled) return Error(ErrorKind::kCancelled, "");
        if (s.fail == Fail::kTimeout) return Error(ErrorKind::kTimeout, "");
        return Error(ErrorKind::kTransport, s.why);
      }
      // From here on the answer stands; a failure while reading its body only shortens it.
      std::string body;
      const bool no_body = o.method == "HEAD" || head.status == 204 || head.status == 304;
      const bool at_end = ReadBody(*c, w, head, no_body, o.max_body, &body);
      const bool keep_alive = head.http10 ? head.HasToken("connection", "keep-alive")
                                          : !head.HasToken("connection", "close");
      HttpResponse response{head.status, std::move(body), std::move(head.headers)};
      if (at_end && keep_alive && c->in.empty()) {
        pool.Put(std::move(c));
      } else {
        c.reset();
        pool.Release();
      }
      return response;
    }
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, const base::Getenv& getenv)
    : timeout_(timeout), impl_(std::make_unique<Impl>(getenv)) {}

HttpClient::~HttpClient() = default;

HttpStats HttpClient::stats() const { return HttpStats{impl_->connections.load()}; }

Result<HttpResponse> HttpClient::Do(std::stop_token stop, const HttpRequest& request) {
  const auto deadline = Clock::now() + timeout_;
  const std::string& method = request.method;

  if (HasControlCharacter(request.url)) {
    return Error(ErrorKind::kInvalidRequest,
                 "parse \"" + request.url + "\": invalid control character in URL");
  }
  for (const auto& [name, value] : request.headers) {
    if (std::string why = HeaderProblem(name, value); !why.empty()) {
      return Error(ErrorKind::kTransport, Describe(method, request.url, why));
    }
  }

  std::string url = request.url;
  std::string current_method = method;
  std::optional<std::string> body = request.body;
  bool keep_authorization = true;
  const URLParts origin = SplitURL(url);

  for (int hop = 0;; ++hop) {
    const URLParts parts = SplitURL(url);
    if (parts.scheme != "http" && parts.scheme != "https") {
      return Error(
          ErrorKind::kTransport,
          Describe(method, request.url, "unsupported protocol scheme \"" + parts.scheme + "\""));
    }
    Result<Target> target = ParseTarget(url);
    if (!target.ok()) {
      if (hop == 0) return target.error();
      return Error(ErrorKind::kTransport, Describe(method, request.url, target.error().message()));
    }
    if (stop.stop_requested()) {
      return Error(ErrorKind::kCancelled, Describe(method, request.url, "request cancelled"));
    }
    // A GET or HEAD carries no body, whatever the caller gave.
    if (current_method == "GET" || current_method == "HEAD") body.reset();
    const Outgoing out{.target = &*target,
                       .method = current_method,
                       .headers = &request.headers,
                       .body = &body,
                       .keep_authorization = keep_authorization,
                       .max_body = request.max_body_bytes,
                       .finish_once_sent = request.finish_once_sent};
    Result<HttpResponse> r = impl_->Exchange(stop, deadline, out, impl_->Proxy(url));
    if (!r.ok()) {
      switch (r.error().kind()) {
        case ErrorKind::kCancelled:
          return Error(ErrorKind::kCancelled, Describe(method, request.url, "request cancelled"));
        case ErrorKind::kTimeout:
          return Error(ErrorKind::kTimeout, Describe(method, request.url, TimeoutWhy(timeout_)));
        default:
          return Error(r.error().kind(), Describe(method, request.url, r.error().message()));
      }
    }
    HttpResponse& answer = *r;

    std::optional<std::string> location;
    for (const auto& [name, value] : answer.headers) {
      if (base::AsciiLower(name) == "location") location = value;
    }
    if (!IsRedirect(answer.status) || !location) return std::move(answer);
    const std::string redirect_url = ResolveLocation(url, *location);
    if (redirect_url.empty()) {
      return Error(ErrorKind::kTransport,
                   Describe(method, request.url, "failed to parse Location header"));
    }
    if (hop + 1 > kMaxRedirects) {
      return Error(ErrorKind::kTransport,
                   Describe(method, request.url,
                            "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
      // The target is fetched, not re-submitted: the body is dropped with the method.
      if (current_method != "GET" && current_method != "HEAD") current_method = "GET";
      body.reset();
    }
    // Redirects must not leak what the caller meant for the original server: a bearer JWT or a
    // form carrying the API key never travels in the clear, and a re-sent body never goes to
    // another host.
    const URLParts next = SplitURL(redirect_url);
    if (SplitURL(url).scheme == "https" && next.scheme == "http") {
      return Error(ErrorKind::kTransport,
                   Describe(method, request.url, "refusing a redirect from https to http"));
    }
    if (body && next.host != origin.host) {
      return Error(ErrorKind::kTransport,
                   Describe(method, request.url,
                            "refusing to send the request body to another host on redirect"));
    }
    url = redirect_url;
    if (next.host != origin.host) keep_authorization = false;
  }
}

}  // namespace tfplugin::net
