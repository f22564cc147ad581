// HttpClient over plain sockets and OpenSSL: HTTP/1.1 with keep-alive, CONNECT tunnels through
// http proxies, and waits that a stop request or the deadline ends at once.
#include "net/http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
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
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "net/http_common.h"
#include "net/resolve.h"
#include "net/url.h"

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
  const std::stop_token& stop() const { return stop_; }
  Clock::time_point deadline() const { return deadline_; }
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
  bool received = false;             // a byte of an answer arrived in the current exchange
  long verify_result = X509_V_OK;    // why the TLS handshake refused the server's certificate
  bool renegotiation_asked = false;  // the server sent a HelloRequest (refused)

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
      if (c.renegotiation_asked) return Transport("local error: tls: no renegotiation");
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
    return rc != 1 && err == SSL_ERROR_WANT_READ && !c.renegotiation_asked;
  }
  const ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// host:port as Go writes a dial address.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// A TCP connection to any of the host's addresses, tried in order.
Step Dial(const std::string& host, const std::string& port, const ResolverConfig& resolver,
          const Waiter& w, int* out) {
  // The port was checked (CheckPort).
  const long number = std::strtol(port.c_str(), nullptr, 10);
  Result<std::vector<SocketAddress>> found =
      LookupHost(host, static_cast<std::uint16_t>(number), resolver, w.stop(), w.deadline());
  if (!found.ok()) {
    if (found.error().kind() == ErrorKind::kCancelled) return {Fail::kCancelled, ""};
    if (found.error().kind() == ErrorKind::kTimeout) return {Fail::kTimeout, ""};
    return Transport("dial tcp: " + found.error().message());
  }
  int last = ECONNREFUSED;
  for (const SocketAddress& e : *found) {
    const int fd = ::socket(e.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length);
    if (rc != 0 && errno == EINPROGRESS) {
      if (Step s = w.Wait(fd, POLLOUT); !s.ok()) {
        ::close(fd);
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
      *out = fd;
      return {};
    }
    last = errno;
    ::close(fd);
  }
  return Transport("dial tcp " + JoinHostPort(host, port) + ": connect: " + ErrnoText(last));
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Names are taken from subjectAltName alone: a Common Name is no longer a name (the Web PKI gave
// it up long ago), and a wildcard stands only for a whole left-most label ("api*.example" names
// nothing).
constexpr unsigned kHostFlags =
    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

// The subjectAltName entries of a certificate, IP addresses written as Go writes them.
struct AltNames {
  bool present = false;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

AltNames AltNamesOf(X509* cert) {
  AltNames names;
  names.present = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
  auto* list =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; list != nullptr && i < sk_GENERAL_NAME_num(list); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
    if (name->type == GEN_DNS) {
      names.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                             static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(name->d.iPAddress);
      const int n = ASN1_STRING_length(name->d.iPAddress);
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      char text[INET6_ADDRSTRLEN] = {0};
      if (n == 4 || (n == 16 && std::memcmp(b, kMapped, 12) == 0)) {
        inet_ntop(AF_INET, b + (n - 4), text, sizeof text);
      } else if (n == 16) {
        inet_ntop(AF_INET6, b, text, sizeof text);
      } else {
        continue;
      }
      names.ips.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(list);
  return names;
}

// Whether a name pattern covers `host`, label by label, a "*" left-most label matching any one
// label; only to word the refusal as Go does (the check itself is OpenSSL's).
bool PatternMatches(std::string pattern, std::string host) {
  pattern = base::AsciiLower(pattern);
  host = base::AsciiLower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (pattern.empty() || host.empty()) return false;
  if (std::count(pattern.begin(), pattern.end(), '.') != std::count(host.begin(), host.end(), '.'))
    return false;
  const std::size_t dot = pattern.find('.');
  if (pattern.substr(0, dot) == "*") {
    const std::size_t host_dot = host.find('.');
    return pattern.substr(dot == std::string::npos ? pattern.size() : dot) ==
           host.substr(host_dot == std::string::npos ? host.size() : host_dot);
  }
  return pattern == host;
}

// Why the certificate does not name `host`, in the words of Go's crypto/x509.
std::string HostnameErrorText(X509* cert, const std::string& host) {
  const AltNames names = AltNamesOf(cert);
  char common_name[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name,
                            sizeof common_name);
  if (!names.present && PatternMatches(common_name, host)) {
    return "x509: certificate relies on legacy Common Name field, use SANs instead";
  }
  const bool ip = IsIPLiteral(host);
  if (ip && names.ips.empty()) {
    return "x509: cannot validate certificate for " + host +
           " because it doesn't contain any IP SANs";
  }
  std::string valid;
  for (const std::string& name : ip ? names.ips : names.dns) {
    if (!valid.empty()) valid += ", ";
    valid += name;
  }
  if (valid.empty()) {
    return "x509: certificate is not valid for any names, but wanted to match " + host;
  }
  return "x509: certificate is valid for " + valid + ", not " + host;
}

std::string Rfc3339(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Why the server's certificate was refused, in Go's words and Go's order: the leaf's validity
// period, then its names, then its chain. OpenSSL builds the chain first, so a certificate that
// is both untrusted and for another name would otherwise be reported for its issuer alone.
std::string VerifyErrorText(SSL* ssl, long result, const std::string& host) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  if (leaf != nullptr) {
    const ASN1_TIME* not_before = X509_get0_notBefore(leaf);
    const ASN1_TIME* not_after = X509_get0_notAfter(leaf);
    ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
    std::string expired;
    if (X509_cmp_time(not_before, nullptr) > 0) {
      expired = "before " + Rfc3339(not_before);
    } else if (X509_cmp_time(not_after, nullptr) < 0) {
      expired = "after " + Rfc3339(not_after);
    }
    const std::string now_text = Rfc3339(now);
    ASN1_TIME_free(now);
    if (!expired.empty()) {
      return "x509: certificate has expired or is not yet valid: current time " + now_text +
             " is " + expired;
    }
    const int named = IsIPLiteral(host)
                          ? X509_check_ip_asc(leaf, host.c_str(), kHostFlags)
                          : X509_check_host(leaf, host.data(), host.size(), kHostFlags, nullptr);
    if (named != 1) return HostnameErrorText(leaf, host);
  }
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(result);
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
// Other PEM blocks (keys, CRLs) and unreadable files are passed over. False once `go_on` says to
// stop (between files); what was added until then stays.
template <typename GoOn>
bool AddCertificatesOfDir(const std::string& dir, X509_STORE* store, GoOn go_on) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  bool whole = true;
  while (const dirent* e = ::readdir(d)) {
    if (!go_on()) {
      whole = false;
      break;
    }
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
  return whole;
}

// A server's request to renegotiate, seen as its message arrives; OpenSSL itself only declines it
// (SSL_OP_NO_RENEGOTIATION), and the connection is then given up as Go's client gives it up.
void WatchTlsMessage(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                     void* arg) {
  if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_MT_HELLO_REQUEST) {
    static_cast<Conn*>(arg)->renegotiation_asked = true;
  }
}

// TLS over c.fd to `host`, its certificate verified for that name or address.
Step Handshake(Conn& c, SSL_CTX* ctx, const std::string& host, const Waiter& w) {
  c.ssl = SSL_new(ctx);
  if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
    return Transport("local error: tls: " + TlsErrorText());
  }
  SSL_set_msg_callback(c.ssl, WatchTlsMessage);
  SSL_set_msg_callback_arg(c.ssl, &c);
  // Without the name to check, OpenSSL would accept any certificate its roots vouch for.
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
  bool named = !host.empty();
  if (named && IsIPLiteral(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else if (named) {
    named = SSL_set_tlsext_host_name(c.ssl, host.c_str()) == 1 &&
            SSL_set1_host(c.ssl, host.c_str()) == 1;
  }
  if (!named) {
    ERR_clear_error();
    return Transport("local error: tls: cannot verify a certificate for " + base::Quote(host));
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
      return Transport("tls: failed to verify certificate: " + VerifyErrorText(c.ssl, v, host));
    }
    if (err == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      return Transport(errno != 0 ? "tls: handshake: " + ErrnoText(errno) : "tls: handshake: EOF");
    }
    return Transport("tls: handshake failure: " + TlsErrorText());
  }
}

// ---- Reading an answer, by the rules of Go's net/http (whose error texts these are).

// The prefix Go puts before every failure to read an answer's head once it has begun.
constexpr std::string_view kBroken = "net/http: HTTP/1.x transport connection broken: ";

Step Broken(std::string_view why) { return Transport(std::string(kBroken) + std::string(why)); }

// One line of c.in up to its LF (dropped; a CR before it is kept), reading more as needed. A line
// longer than `limit` fails with `too_long`; the connection's end fails with "EOF" when nothing
// of the line had come, else "unexpected EOF", or with `unended_ok` yields what came as a line
// (as Go reads the lines of a head; the next read then meets the end).
Step ReadRawLine(Conn& c, const Waiter& w, std::size_t limit, std::string_view too_long,
                 std::string* line, bool unended_ok = false) {
  std::size_t searched = 0;
  while (true) {
    const std::size_t nl = c.in.find('\n', searched);
    if (nl != std::string::npos && nl <= limit) {
      line->assign(c.in, 0, nl);
      c.in.erase(0, nl + 1);
      return {};
    }
    if (nl != std::string::npos || c.in.size() > limit) return Transport(std::string(too_long));
    searched = c.in.size();
    bool eof = false;
    if (Step s = ReadSome(c, w, &eof); !s.ok()) return s;
    if (eof && unended_ok && !c.in.empty()) {
      *line = std::move(c.in);
      c.in.clear();
      return {};
    }
    if (eof) return Transport(c.in.empty() ? "EOF" : "unexpected EOF");
  }
}

void DropCR(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenByte(unsigned char c) {
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// HTAB, SP, visible ASCII and any byte of 0x80 and above.
bool IsValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Go's %q of a list of strings: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (const std::string& v : values) {
    if (out.size() > 1) out += ' ';
    out += base::Quote(v);
  }
  return out + "]";
}

struct Head {
  long status = 0;
  int major = 1, minor = 1;
  std::string reason;
  Headers headers;

  bool AtLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : headers) {
      if (base::EqualsIgnoreCase(k, name)) values.push_back(v);
    }
    return values;
  }
  // Whether the comma-separated header `name` holds `token`.
  bool HasToken(std::string_view name, std::string_view token) const {
    for (const auto& [k, v] : headers) {
      if (!base::EqualsIgnoreCase(k, name)) continue;
      std::size_t start = 0;
      while (start <= v.size()) {
        std::size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        if (base::EqualsIgnoreCase(Trim(std::string_view(v).substr(start, comma - start)), token))
          return true;
        start = comma + 1;
      }
    }
    return false;
  }
};

// Go's ParseHTTPVersion.
bool ParseVersion(std::string_view v, int* major, int* minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || v[5] < '0' || v[5] > '9' ||
      v[7] < '0' || v[7] > '9') {
    return false;
  }
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return true;
}

// Header fields (Go's textproto rules): a name that is a token right before its colon, a value of
// visible characters, spaces and tabs; obsolete folded lines joined with a space. `headers` may be
// null (fields read and dropped).
Step ParseFields(const std::vector<std::string>& lines, Headers* headers) {
  if (!lines.empty() && !lines[0].empty() && (lines[0][0] == ' ' || lines[0][0] == '\t')) {
    return Transport("malformed MIME header initial line: " + EscapeControlCharacters(lines[0]));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(':') == std::string::npos) {
      return Transport("malformed MIME header: missing colon: " + base::Quote(lines[i]));
    }
    std::string kv(TrimSpaceTab(lines[i]));
    while (i + 1 < lines.size() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t')) {
      kv += ' ';
      kv += TrimSpaceTab(lines[++i]);
    }
    const std::size_t colon = kv.find(':');
    const std::string_view name = std::string_view(kv).substr(0, colon);
    const std::string_view value = std::string_view(kv).substr(colon + 1);
    const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
      return IsTokenByte(static_cast<unsigned char>(ch));
    }) && std::all_of(value.begin(), value.end(), [](char ch) {
      return IsValueByte(static_cast<unsigned char>(ch));
    });
    if (!ok) return Transport("malformed MIME header line: " + EscapeControlCharacters(kv));
    if (headers != nullptr)
      headers->emplace_back(std::string(name), std::string(TrimSpaceTab(value)));
  }
  return {};
}

// The status line and header fields of one answer, at most kMaxHeadBytes of them. `first`: the
// first answer to the request (the connection's end before any byte of it is then a plain "EOF").
Step ReadHead(Conn& c, const Waiter& w, bool first, Head* head) {
  const std::string too_long = "net/http: server response headers exceeded " +
                               std::to_string(kMaxHeadBytes) + " bytes; aborted";
  // A failure before any byte of the answer keeps its own text ("EOF", "read: ..."); once the
  // answer has begun, it says the answer broke off.
  auto broken = [&](Step s) {
    if (s.fail != Fail::kTransport || (first && !c.received)) return s;
    return Broken(s.why == "EOF" ? "unexpected EOF" : s.why);
  };
  std::string line;
  if (Step s = ReadRawLine(c, w, kMaxHeadBytes, too_long, &line, true); !s.ok()) return broken(s);
  DropCR(&line);

  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return Broken("malformed HTTP response " + base::Quote(line));
  const std::string_view version = std::string_view(line).substr(0, space);
  std::string_view status = std::string_view(line).substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  const std::string_view code = status.substr(0, status.find(' '));
  // Go takes any three characters Atoi reads; a status must be three digits from 100 here.
  if (code.size() != 3 || code[0] < '1' || code[0] > '9' || !std::isdigit(code[1] & 0xff) ||
      !std::isdigit(code[2] & 0xff)) {
    return Broken("malformed HTTP status code " + base::Quote(code));
  }
  if (!ParseVersion(version, &head->major, &head->minor)) {
    return Broken("malformed HTTP version " + base::Quote(version));
  }
  head->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head->reason = std::string(status.size() > 4 ? status.substr(4) : std::string_view());

  std::size_t used = line.size() + 1;
  std::vector<std::string> lines;
  while (true) {
    std::string field;
    if (Step s = ReadRawLine(c, w, kMaxHeadBytes - std::min(used, kMaxHeadBytes), too_long, &field,
                             true);
        !s.ok()) {
      if (s.why == "EOF") s.why = "unexpected EOF";
      return broken(s);
    }
    used += field.size() + 1;
    DropCR(&field);
    if (field.empty()) break;
    // A line is judged as it comes, so that one cut short by the end says what was wrong with it.
    const bool folded = field[0] == ' ' || field[0] == '\t';
    if ((lines.empty() || !folded) && (folded || field.find(':') == std::string::npos)) {
      return Broken(ParseFields({field}, nullptr).why);
    }
    lines.push_back(std::move(field));
  }
  head->headers.clear();
  if (Step s = ParseFields(lines, &head->headers); !s.ok()) return Broken(s.why);
  return {};
}

// How an answer's body is delimited.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kToClose } kind = kNone;
  unsigned long long length = 0;
};

// Go's readTransfer: at most one Transfer-Encoding, and only "chunked"; Content-Length repeated
// only with one value, written as plain digits within int64.
Step FramingOf(const Head& head, bool head_request, Framing* f) {
  bool chunked = false;
  const std::vector<std::string> te = head.All("transfer-encoding");
  if (!te.empty() && head.AtLeast11()) {
    if (te.size() > 1) return Broken("too many transfer encodings: " + QuoteList(te));
    if (!base::EqualsIgnoreCase(te[0], "chunked")) {
      return Broken("unsupported transfer encoding: " + base::Quote(te[0]));
    }
    chunked = true;  // any Content-Length is ignored
  }
  const std::vector<std::string> lengths =
      chunked ? std::vector<std::string>() : head.All("content-length");
  for (const std::string& l : lengths) {
    if (l != lengths[0]) {
      return Broken("http: message cannot contain multiple Content-Length headers; got " +
                    QuoteList(lengths));
    }
  }
  if (head_request || (head.status >= 100 && head.status < 200) || head.status == 204 ||
      head.status == 304) {
    f->kind = Framing::kNone;
    return {};
  }
  if (chunked) {
    f->kind = Framing::kChunked;
    return {};
  }
  if (lengths.empty()) {
    f->kind = Framing::kToClose;
    return {};
  }
  const std::string& l = lengths[0];
  if (l.empty()) return Broken("invalid empty Content-Length " + base::Quote(l));
  unsigned long long n = 0;
  for (const char ch : l) {
    if (ch < '0' || ch > '9' ||
        n > (static_cast<unsigned long long>(INT64_MAX) - (ch - '0')) / 10) {
      return Broken("bad Content-Length " + base::Quote(l));
    }
    n = n * 10 + static_cast<unsigned long long>(ch - '0');
  }
  f->kind = n == 0 ? Framing::kNone : Framing::kLength;
  f->length = n;
  return {};
}

// Moves the next `size` bytes of the connection to the body. Stops early, with *capped, once the
// body holds `max` bytes; a connection that ends first fails with "unexpected EOF".
Step TakeExactly(Conn& c, const Waiter& w, unsigned long long size, std::size_t max,
                 std::string* body, bool* capped) {
  while (size > 0) {
    if (body->size() >= max) {
      *capped = true;
      return {};
    }
    if (c.in.empty()) {
      bool eof = false;
      if (Step s = ReadSome(c, w, &eof); !s.ok()) return s;
      if (eof) return Transport("unexpected EOF");
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<unsigned long long>({size, c.in.size(), max - body->size()}));
    body->append(c.in, 0, n);
    c.in.erase(0, n);
    size -= n;
  }
  return {};
}

// A chunk-size line: it must end in CR LF, hold no other CR, and stay under 4096 bytes.
Step ReadChunkLine(Conn& c, const Waiter& w, std::string* line) {
  constexpr std::size_t kMaxLine = 4096;
  if (Step s = ReadRawLine(c, w, kMaxLine, "header line too long", line); !s.ok()) {
    if (s.why == "EOF") s.why = "unexpected EOF";
    return s;
  }
  const std::size_t cr = line->find('\r');
  if (cr == std::string::npos) return Transport("chunked line ends with bare LF");
  if (cr != line->size() - 1) return Transport("invalid CR in chunked line");
  line->pop_back();
  if (line->size() >= kMaxLine) return Transport("header line too long");
  return {};
}

// Go's chunk-size reading: hexadecimal digits only, at most 16 of them.
Step ChunkSize(std::string_view line, unsigned long long* size) {
  while (!line.empty() && std::strchr(" \t\r\n", line.back()) != nullptr) line.remove_suffix(1);
  line = line.substr(0, line.find(';'));  // extensions are dropped
  if (line.empty()) return Transport("empty hex number for chunk length");
  unsigned long long n = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    unsigned d = 0;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return Transport("invalid byte in chunk length");
    }
    if (i == 16) return Transport("http chunk length too large");
    n = n << 4 | d;
  }
  *size = n;
  return {};
}

// The trailer after the last chunk, up to its blank line; its fields are read and dropped.
Step SkipTrailer(Conn& c, const Waiter& w) {
  constexpr std::size_t kMaxTrailer = 4096;
  constexpr std::string_view kLong = "http: suspiciously long trailer after chunked body";
  std::size_t used = 0;
  std::vector<std::string> lines;
  while (true) {
    std::string line;
    if (Step s = ReadRawLine(c, w, kMaxTrailer - std::min(used, kMaxTrailer), kLong, &line);
        !s.ok()) {
      // A trailer never ended: Go tells a bare end from one after a line had begun.
      if (s.why == "EOF" || s.why == "unexpected EOF") {
        s.why =
            used + c.in.size() < 2 ? "http: unexpected EOF reading trailer" : std::string(kLong);
      }
      return s;
    }
    used += line.size() + 1;
    DropCR(&line);
    if (line.empty()) break;
    lines.push_back(std::move(line));
  }
  Headers dropped;
  return ParseFields(lines, &dropped);
}

// Reads the body as `f` frames it, at most `max` bytes of it. Ok with the body whole, or cut at
// `max` (*capped); any other end is a failure: the answer is not whole.
Step ReadBody(Conn& c, const Waiter& w, const Framing& f, std::size_t max, std::string* body,
              bool* capped) {
  *capped = false;
  switch (f.kind) {
    case Framing::kNone:
      return {};
    case Framing::kLength:
      return TakeExactly(c, w, f.length, max, body, capped);
    case Framing::kChunked: {
      // Framing bytes beyond 16 per chunk and twice its data count against a sender that would
      // make us read much to get little.
      unsigned long long excess = 0;
      while (true) {
        std::string line;
        if (Step s = ReadChunkLine(c, w, &line); !s.ok()) return s;
        excess += line.size() + 2;
        unsigned long long size = 0;
        if (Step s = ChunkSize(line, &size); !s.ok()) return s;
        const unsigned long long allowance =
            size > (ULLONG_MAX - 16) / 2 ? ULLONG_MAX : 16 + 2 * size;
        excess = excess > allowance ? excess - allowance : 0;
        if (excess > 16 * 1024) return Transport("chunked encoding contains too much non-data");
        if (size == 0) return SkipTrailer(c, w);
        if (Step s = TakeExactly(c, w, size, max, body, capped); !s.ok() || *capped) return s;
        while (c.in.size() < 2) {
          bool eof = false;
          if (Step s = ReadSome(c, w, &eof); !s.ok()) return s;
          if (eof) return Transport("unexpected EOF");
        }
        if (c.in.compare(0, 2, "\r\n") != 0) return Transport("malformed chunked encoding");
        c.in.erase(0, 2);
      }
    }
    case Framing::kToClose:
      while (true) {
        const std::size_t n = std::min(c.in.size(), max - body->size());
        body->append(c.in, 0, n);
        c.in.erase(0, n);
        if (body->size() >= max) {
          *capped = true;
          return {};
        }
        bool eof = false;
        if (Step s = ReadSome(c, w, &eof); !s.ok() || eof) return s;
      }
  }
  return {};
}

// Where a URL leads: its scheme, host (lower case, IPv6 without brackets) and port (the scheme's
// default when none is written).
struct Endpoint {
  std::string scheme, host, port;
};

Endpoint EndpointOf(const URL& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  return {url.scheme, base::AsciiLower(url.Hostname()), std::move(port)};
}

// A port we can dial, else Go's dial error for it.
Step CheckPort(const std::string& port) {
  unsigned long n = 0;
  for (const char ch : port) {
    n = n * 10 + static_cast<unsigned long>(ch - '0');
    if (n > 65535) break;
  }
  if (port.empty() || n > 65535) return Transport("dial tcp: address " + port + ": invalid port");
  return {};
}

// The proxy variable read as Go reads it: a value without a scheme the proxy could speak is tried
// once more with "http://" before it ("proxy:3128"). Unlike Go, a value that names its scheme
// and does not parse is not tried again: "http://http://..." would parse and lead elsewhere.
Result<URL> ParseProxy(const std::string& raw) {
  Result<URL> url = ParseURL(raw);
  const bool has_scheme = raw.find("://") != std::string::npos;
  if ((!url.ok() && !has_scheme) ||
      (url.ok() && url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5")) {
    if (Result<URL> with_scheme = ParseURL("http://" + raw); with_scheme.ok()) return with_scheme;
  }
  if (!url.ok()) {
    return Error(
        ErrorKind::kTransport,
        "invalid proxy address " + base::Quote(RedactPassword(raw)) + ": " + url.error().message());
  }
  return url;
}

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string ProxyAuthorization(const URL& proxy) {
  if (!proxy.username) return "";
  return "Proxy-Authorization: Basic " +
         Base64(*proxy.username + ":" + proxy.password.value_or("")) + "\r\n";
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
  const URL* url;
  Endpoint target;
  std::string method;
  const Headers* headers;
  const std::optional<std::string>* body;
  bool keep_authorization = true;
  std::size_t max_body = 0;
  bool finish_once_sent = false;
};

// The request target: the URL's path and query. Bytes a request line cannot carry raw (spaces,
// controls, non-ASCII in the query) are percent-escaped.
std::string RequestTarget(const URL& url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string uri = url.RequestURI();
  std::string out;
  out.reserve(uri.size());
  for (const char ch : uri) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u >= 0x7f) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string RequestBytes(const Outgoing& o, const URL* proxy) {
  const bool absolute = proxy != nullptr && o.target.scheme == "http";
  std::string out = o.method + " ";
  if (absolute) out += o.target.scheme + "://" + o.url->host;
  out += RequestTarget(*o.url);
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
  if (!has_host) out += "Host: " + o.url->host + "\r\n";
  out += lines;
  if (absolute) out += ProxyAuthorization(*proxy);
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
  std::chrono::milliseconds timeout;
  SSL_CTX* ctx = nullptr;
  // Trust settings, read once; the roots are loaded by the first TLS handshake. A directory is
  // searched by hashed file name as a certificate is needed: reading a large one whole costs
  // hundreds of milliseconds. Only when a handshake finds no issuer that way are SSL_CERT_DIR's
  // directories read whole, once, since their files may have any names.
  std::string ca_file;
  std::vector<std::string> ca_dirs;
  bool ca_dirs_from_env = false;
  std::once_flag roots_loaded;
  std::atomic<bool> no_bundle{false};  // neither SSL_CERT_FILE nor any of the usual bundles
  // The whole read of ca_dirs runs under the deadline and stop of the exchange that needs it; one
  // at a time, and others wait for it the same way. One cut short is begun again by the next.
  std::mutex dirs_mu;  // guards dirs_state
  std::condition_variable_any dirs_changed;
  enum class DirsState { kUnread, kReading, kRead } dirs_state = DirsState::kUnread;
  std::atomic<bool> dirs_whole{false};  // set once every file of ca_dirs is in the store

  // Proxy variables, read once.
  std::vector<std::pair<std::string, std::string>> proxy_env;

  Pool pool;
  std::atomic<long> connections{0};
  ResolverConfig resolver;

  Impl(std::chrono::milliseconds timeout_, const base::Getenv& getenv,
       ResolverConfig resolver_config)
      : timeout(timeout_), resolver(std::move(resolver_config)) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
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
        bool found = false;
        for (const char* bundle : {X509_get_default_cert_file(),
                                   "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu
                                   "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
                                   "/etc/ssl/ca-bundle.pem",              // openSUSE
                                   "/etc/pki/tls/cacert.pem",             // OpenELEC
                                   "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS
                                   "/etc/ssl/cert.pem"}) {                               // Alpine
          if (SSL_CTX_load_verify_file(ctx, bundle) == 1) {
            found = true;
            break;
          }
        }
        no_bundle.store(!found && !ca_dirs_from_env);
      }
      for (const std::string& dir : ca_dirs) SSL_CTX_load_verify_dir(ctx, dir.c_str());
      ERR_clear_error();
    });
    return ctx;
  }

  // Puts every certificate of SSL_CERT_DIR's files in the store. One exchange reads while others
  // wait; each stops at its own deadline or stop. The store locks itself against handshakes
  // running meanwhile.
  Step ReadCertDirsWhole(const std::stop_token& stop, Clock::time_point deadline) {
    auto ended = [&] {
      return stop.stop_requested() ? Step{Fail::kCancelled, ""} : Step{Fail::kTimeout, ""};
    };
    std::unique_lock<std::mutex> lock(dirs_mu);
    if (!dirs_changed.wait_until(lock, stop, deadline,
                                 [&] { return dirs_state != DirsState::kReading; })) {
      return ended();
    }
    if (dirs_state == DirsState::kRead) return {};
    dirs_state = DirsState::kReading;
    lock.unlock();
    X509_STORE* store = SSL_CTX_get_cert_store(TlsContext());
    const auto go_on = [&] { return !stop.stop_requested() && Clock::now() < deadline; };
    bool whole = true;
    for (const std::string& dir : ca_dirs) {
      if (!(whole = AddCertificatesOfDir(dir, store, go_on))) break;
    }
    lock.lock();
    dirs_state = whole ? DirsState::kRead : DirsState::kUnread;
    if (whole) dirs_whole.store(true);
    lock.unlock();
    dirs_changed.notify_all();
    return whole ? Step{} : ended();
  }

  std::string Proxy(const URL& url) const {
    return ProxyFor(url, [this](const char* name) -> std::optional<std::string> {
      for (const auto& [k, v] : proxy_env) {
        if (k == name) return v;
      }
      return std::nullopt;
    });
  }

  // A root without any CA bundle (a bare container) refuses every certificate: the error then
  // says how to name one.
  Step WithBundleHint(Step s, const Conn& c) const {
    if (s.fail == Fail::kTransport && no_bundle.load() && IssuerUnknown(c.verify_result)) {
      s.why +=
          " (no CA bundle found on this system: set SSL_CERT_FILE to a PEM file of the CA "
          "certificates to trust)";
    }
    return s;
  }

  // A new connection to the target, through the proxy if there is one.
  Step Open(const Endpoint& target, const URL* proxy, const Waiter& w, Conn& c) {
    if (proxy == nullptr) {
      if (Step s = CheckPort(target.port); !s.ok()) return s;
      if (Step s = Dial(target.host, target.port, resolver, w, &c.fd); !s.ok()) return s;
      connections.fetch_add(1);
      if (target.scheme == "https") {
        return WithBundleHint(Handshake(c, TlsContext(), target.host, w), c);
      }
      return {};
    }
    if (proxy->scheme != "http") {
      return Transport("proxyconnect tcp: unsupported proxy scheme " + base::Quote(proxy->scheme));
    }
    const Endpoint via = EndpointOf(*proxy);
    Step s = CheckPort(via.port);
    if (s.ok()) s = Dial(via.host, via.port, resolver, w, &c.fd);
    if (!s.ok()) {
      if (s.fail == Fail::kTransport) s.why = "proxyconnect tcp: " + s.why;
      return s;
    }
    connections.fetch_add(1);
    if (target.scheme != "https") return {};
    const std::string hostport = JoinHostPort(target.host, target.port);
    const std::string connect = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n" +
                                ProxyAuthorization(*proxy) + "\r\n";
    if (s = WriteAll(c, w, connect); !s.ok()) return s;
    Head head;
    if (s = ReadHead(c, w, true, &head); !s.ok()) {
      if (s.fail == Fail::kTransport) {
        if (s.why.rfind(kBroken, 0) == 0) s.why.erase(0, kBroken.size());
        s.why = "proxyconnect tcp: " + s.why;
      }
      return s;
    }
    if (head.status < 200 || head.status > 299) {
      return Transport("proxyconnect tcp: " + std::to_string(head.status) +
                       (head.reason.empty() ? "" : " " + EscapeControlCharacters(head.reason)));
    }
    c.in.clear();
    c.received = false;
    return WithBundleHint(Handshake(c, TlsContext(), target.host, w), c);
  }

  Error Failure(const Step& s, bool in_body) const {
    switch (s.fail) {
      case Fail::kCancelled:
        return Error(ErrorKind::kCancelled, "request cancelled");
      case Fail::kTimeout:
        return Error(ErrorKind::kTimeout, TimeoutWhy(timeout, in_body));
      default:
        return Error(ErrorKind::kTransport, s.why);
    }
  }

  // One request and its whole answer, on a pooled connection or a new one. Exchanges the caller
  // must not repeat are never sent twice. Errors carry the reason alone; Do says which request.
  Result<HttpResponse> Exchange(std::stop_token stop, Clock::time_point deadline, const Outgoing& o,
                                const std::string& proxy_url) {
    std::optional<URL> proxy;
    if (!proxy_url.empty()) {
      Result<URL> p = ParseProxy(proxy_url);
      if (!p.ok()) return Error(ErrorKind::kTransport, "proxyconnect tcp: " + p.error().message());
      proxy = std::move(*p);
    }
    const Endpoint& t = o.target;
    const std::string key = t.scheme + "://" + JoinHostPort(t.host, t.port) + " via " + proxy_url;
    const std::string bytes = RequestBytes(o, proxy ? &*proxy : nullptr);

    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> c;
      if (!pool.Take(key, stop, deadline, &c)) {
        return Failure({stop.stop_requested() ? Fail::kCancelled : Fail::kTimeout, ""}, false);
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
      // Interim answers are skipped, five at most (as Go's client); 101 ends the exchange.
      for (int interim = 0; s.ok();) {
        s = ReadHead(*c, w, interim == 0, &head);
        if (!s.ok() || head.status >= 200 || head.status == 101) break;
        if (++interim > 5) s = Broken("net/http: too many 1xx informational responses");
      }
      Framing framing;
      if (s.ok()) s = FramingOf(head, o.method == "HEAD", &framing);
      if (!s.ok()) {
        const bool lost = s.fail == Fail::kTransport && reused && !c->received;
        // Nothing of the request went out: a new handshake is safe whatever the method.
        const bool needs_dir_roots = s.fail == Fail::kTransport && !reused &&
                                     IssuerUnknown(c->verify_result) && ca_dirs_from_env &&
                                     !dirs_were_whole;
        c.reset();
        pool.Release();
        if (needs_dir_roots) {
          if (Step read = ReadCertDirsWhole(stop, deadline); !read.ok()) {
            return Failure(read, false);
          }
          continue;
        }
        if (lost && attempt == 0) {
          if (MayResend(o.method)) continue;
          return Error(ErrorKind::kTransport,
                       "connection lost before any answer; not sent again, as the server may "
                       "have received it");
        }
        return Failure(s, false);
      }
      // The answer counts only with its body complete, or cut at the cap the caller set.
      HttpResponse response{head.status, {}, {}, false};
      s = ReadBody(*c, w, framing, o.max_body, &response.body, &response.capped);
      const bool keep_alive = head.AtLeast11()
                                  ? !head.HasToken("connection", "close")
                                  : head.major == 1 && head.HasToken("connection", "keep-alive");
      if (s.ok() && !response.capped && framing.kind != Framing::kToClose && head.status != 101 &&
          keep_alive && c->in.empty()) {
        pool.Put(std::move(c));
      } else {
        c.reset();
        pool.Release();
      }
      if (!s.ok()) return Failure(s, true);
      response.headers = std::move(head.headers);
      return response;
    }
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, const base::Getenv& getenv,
                       ResolverConfig resolver)
    : timeout_(timeout), impl_(std::make_unique<Impl>(timeout, getenv, std::move(resolver))) {}

HttpClient::~HttpClient() = default;

HttpStats HttpClient::stats() const { return HttpStats{impl_->connections.load()}; }

Result<HttpResponse> HttpClient::Do(std::stop_token stop, const HttpRequest& request) {
  const auto deadline = Clock::now() + timeout_;
  const std::string& method = request.method;
  auto fail = [&](ErrorKind kind, std::string_view why) {
    return Error(kind, Describe(method, request.url, why));
  };

  Result<URL> parsed = ParseURL(request.url);
  if (!parsed.ok()) return parsed.error();
  for (const auto& [name, value] : request.headers) {
    if (std::string why = HeaderProblem(name, value); !why.empty()) {
      return fail(ErrorKind::kTransport, why);
    }
  }

  URL url = std::move(*parsed);
  std::string current_method = method;
  std::optional<std::string> body = request.body;
  bool keep_authorization = true;
  const std::string origin_host = base::AsciiLower(url.Hostname());

  for (int hop = 0;; ++hop) {
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(ErrorKind::kTransport, "unsupported protocol scheme " + base::Quote(url.scheme));
    }
    if (url.host.empty()) return fail(ErrorKind::kTransport, "http: no Host in request URL");
    if (stop.stop_requested()) return fail(ErrorKind::kCancelled, "request cancelled");
    // A GET or HEAD carries no body, whatever the caller gave.
    if (current_method == "GET" || current_method == "HEAD") body.reset();
    const Outgoing out{.url = &url,
                       .target = EndpointOf(url),
                       .method = current_method,
                       .headers = &request.headers,
                       .body = &body,
                       .keep_authorization = keep_authorization,
                       .max_body = request.max_body_bytes,
                       .finish_once_sent = request.finish_once_sent};
    Result<HttpResponse> r = impl_->Exchange(stop, deadline, out, impl_->Proxy(url));
    if (!r.ok()) return fail(r.error().kind(), r.error().message());
    HttpResponse& answer = *r;

    std::string location;
    for (const auto& [name, value] : answer.headers) {
      if (base::EqualsIgnoreCase(name, "location")) {
        location = value;
        break;
      }
    }
    if (!IsRedirect(answer.status) || location.empty()) return std::move(answer);
    Result<URL> target = ParseURL(location);
    if (!target.ok()) {
      return fail(ErrorKind::kTransport, "failed to parse Location header " +
                                             base::Quote(RedactPassword(location)) + ": " +
                                             target.error().message());
    }
    URL next = ResolveReference(url, *target);
    if (hop + 1 > kMaxRedirects) {
      return fail(ErrorKind::kTransport,
                  "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
      // The target is fetched, not re-submitted: the body is dropped with the method.
      if (current_method != "GET" && current_method != "HEAD") current_method = "GET";
      body.reset();
    }
    // Redirects must not leak what the caller meant for the original server: a bearer JWT or a
    // form carrying the API key never travels in the clear, and a re-sent body never goes to
    // another host.
    if (url.scheme == "https" && next.scheme == "http") {
      return fail(ErrorKind::kTransport, "refusing a redirect from https to http");
    }
    const std::string next_host = base::AsciiLower(next.Hostname());
    if (body && next_host != origin_host) {
      return fail(ErrorKind::kTransport,
                  "refusing to send the request body to another host on redirect");
    }
    url = std::move(next);
    if (next_host != origin_host) keep_authorization = false;
  }
}

}  // namespace tfplugin::net
