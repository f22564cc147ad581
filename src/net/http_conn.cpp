/*
 * Moves bytes over one connection, plain or TLS, for the exchange that owns it. ReadSome and
 * WriteAll try the I/O first and go to the Waiter only when the socket would block, so the
 * deadline and stop bound each wait. Bytes read collect in Conn::in for the caller to consume.
 * StillOpen probes an idle connection before Transport::Exchange reuses it.
 */
#include "net/http_conn.h"

#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <utility>

namespace tfplugin::net::internal {

Step Failed(std::string why) { return {Fail::kTransport, std::move(why)}; }

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// OpenSSL writes through write(2), which raises SIGPIPE on a connection the peer has closed. The
// signal is held back on this thread for the duration of one call and a SIGPIPE the call raised is
// taken off, so the process keeps whatever disposition its owner chose.
PipeGuard::PipeGuard() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Noted before the call, because a SIGPIPE already pending came from elsewhere and the
  // destructor must leave it.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

PipeGuard::~PipeGuard() {
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      // The zero time-out takes the signal without waiting. This has to come before the mask is
      // restored, or the pending SIGPIPE would be delivered then.
      const timespec zero{};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
  }
  // The old mask is put back rather than SIGPIPE unblocked, as the thread may have had it blocked
  // already.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::string TlsErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "unknown error";
}

// Returns after the first chunk, at most 16384 bytes. Reading before waiting matters with TLS:
// data OpenSSL has already buffered would not make the socket poll as readable.
Step ReadSome(Conn& c, const Waiter& w, bool* eof) {
  char buf[16384];
  *eof = false;
  while (true) {
    if (c.ssl != nullptr) {
      std::size_t n = 0;
      const auto [rc, err] = TlsIo(c.ssl, [&] { return SSL_read_ex(c.ssl, buf, sizeof buf, &n); });
      // Looked at before rc, so bytes delivered by the same call are not used.
      if (c.renegotiation_asked) return Failed("local error: tls: no renegotiation");
      if (rc == 1) {
        c.in.append(buf, n);
        c.received = true;
        return {};
      }
      // A TLS read may need the socket writable, and a write may need it readable, so the wait
      // follows err and not the direction of the call.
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
      if (err == SSL_ERROR_SYSCALL) return Failed("read: " + ErrnoText(errno));
      return Failed("local error: tls: " + TlsErrorText());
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
    return Failed("read: " + ErrnoText(errno));
  }
}

// On failure part of the data may already have gone out, which is why Exchange consults may_resend
// before trying again.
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
      // data is left untouched here, since OpenSSL expects a blocked write to be repeated with the
      // same arguments.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Step s = w.Wait(c.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !s.ok()) {
          return s;
        }
        continue;
      }
      if (err == SSL_ERROR_SYSCALL) {
        // errno may still be the 0 that TlsIo set; EPIPE then gives the message a real reason.
        return Failed("write: " + ErrnoText(errno != 0 ? errno : EPIPE));
      }
      return Failed("local error: tls: " + TlsErrorText());
    }
    // MSG_NOSIGNAL does for a plain socket what PipeGuard does for OpenSSL.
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
    return Failed("write: " + ErrnoText(errno));
  }
  return {};
}

bool StillOpen(Conn& c) {
  pollfd p{c.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  if (!c.in.empty()) return false;
  char byte;
  if (c.ssl != nullptr) {
    std::size_t n = 0;
    const auto [rc, err] = TlsIo(c.ssl, [&] { return SSL_read_ex(c.ssl, &byte, 1, &n); });
    // A byte read is data nobody asked for. SSL_ERROR_WANT_READ means that only records without
    // data were waiting.
    return rc != 1 && err == SSL_ERROR_WANT_READ && !c.renegotiation_asked;
  }
  const ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // MSG_PEEK leaves the byte in place; 0 means the peer closed, 1 that it sent something unasked.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace tfplugin::net::internal
