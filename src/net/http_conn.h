// One connection of the HTTP client and the waits of one exchange on it: a socket, its TLS
// session, the bytes read but not yet consumed, and reads and writes that the exchange's deadline
// and stop end at once. Internal to src/net.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/stop_fd.h"

namespace tfplugin::net::internal {

using Clock = std::chrono::steady_clock;

// How one step of an exchange ended.
enum class Fail { kNone, kTransport, kTimeout, kCancelled };

struct Step {
  Fail fail = Fail::kNone;
  std::string why;  // for kTransport
  bool ok() const { return fail == Fail::kNone; }
};

Step Failed(std::string why);

// strerror in the lower case of Go's messages ("connection refused").
std::string ErrnoText(int err);

// What one OpenSSL I/O call returned, and SSL_get_error's reading of it.
struct TlsOutcome {
  int rc;
  int err;
};

// SIGPIPE held back on this thread for one OpenSSL call (see http_conn.cpp).
class PipeGuard {
 public:
  PipeGuard();
  ~PipeGuard();
  PipeGuard(const PipeGuard&) = delete;
  PipeGuard& operator=(const PipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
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

// The reason of OpenSSL's oldest queued error, the queue then cleared.
std::string TlsErrorText();

// Bounds every wait of one exchange by its deadline and its stop request. A stop writes to an
// eventfd that each poll watches beside the socket, so it ends a wait at once. Once a request that
// must finish has gone out, the stop is no longer watched.
class Waiter {
 public:
  Waiter(std::stop_token stop, Clock::time_point deadline, bool finish_once_sent)
      : stop_(std::move(stop)),
        deadline_(deadline),
        finish_once_sent_(finish_once_sent),
        wake_(stop_) {}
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
      pollfd fds[2] = {{fd, events, 0}, {wake_.fd(), POLLIN, 0}};
      const int timeout = static_cast<int>(std::min<long long>(wake_.Cap(left), INT_MAX));
      const nfds_t n = (wake_.fd() >= 0 && !Shielded()) ? 2 : 1;
      const int r = ::poll(fds, n, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Failed("poll: " + ErrnoText(errno));
      }
      if (r > 0 && fds[0].revents != 0) return {};
    }
  }

  // Until one of `fds` is ready (its revents then say which) or `until` passes (every revents 0):
  // both ok. kTimeout at the exchange's deadline, kCancelled at a stop, whichever comes first.
  Step WaitAny(std::vector<pollfd>& fds, Clock::time_point until) const {
    std::vector<pollfd> all = fds;
    const bool watch_stop = wake_.fd() >= 0 && !Shielded();
    if (watch_stop) all.push_back({wake_.fd(), POLLIN, 0});
    while (true) {
      if (Cancelled()) return {Fail::kCancelled, ""};
      const auto now = Clock::now();
      if (now >= deadline_) return {Fail::kTimeout, ""};
      if (now >= until) {
        for (pollfd& p : fds) p.revents = 0;
        return {};
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(std::min(until, deadline_) - now).count();
      const int timeout = static_cast<int>(std::min<long long>(wake_.Cap(left), INT_MAX));
      for (pollfd& p : all) p.revents = 0;
      const int r = ::poll(all.data(), all.size(), timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Failed("poll: " + ErrnoText(errno));
      }
      bool ready = false;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        fds[i].revents = all[i].revents;
        ready = ready || all[i].revents != 0;
      }
      if (ready) return {};
    }
  }

 private:
  bool Shielded() const { return finish_once_sent_ && sent_; }

  std::stop_token stop_;
  Clock::time_point deadline_;
  bool finish_once_sent_;
  bool sent_ = false;
  StopFd wake_;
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

// Appends what the connection has to c.in; *eof once the peer closed it.
Step ReadSome(Conn& c, const Waiter& w, bool* eof);
Step WriteAll(Conn& c, const Waiter& w, std::string_view data);
// Whether an idle connection can carry another exchange: the peer has neither closed it nor sent
// anything unasked. TLS records that carry no data (session tickets) are consumed on the way.
bool StillOpen(Conn& c);

}  // namespace tfplugin::net::internal
