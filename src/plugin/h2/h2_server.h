// A gRPC server on nghttp2 and OpenSSL: HTTP/2 over TLS with strict mutual authentication (or
// plaintext HTTP/2 with prior knowledge) on one loopback TCP socket, one I/O thread for every
// connection, and a handler thread for each call in progress so that no handler stalls the
// connection (threads are kept for later calls rather than started for each).
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "plugin/h2/grpc_call.h"
#include "plugin/h2/h2_session.h"

namespace tfplugin::plugin::h2 {

// The server's identity and the one authority its clients' certificates must chain to.
// The parsed forms, where the caller has them, spare OpenSSL 3 a pass through its key decoder
// for every certificate parsed again.
struct TlsCredentials {
  std::string certificate_pem;            // read only when `certificate` is null
  std::shared_ptr<X509> certificate;      // the certificate itself
  std::string private_key_pem;            // read only when `private_key` is null
  std::shared_ptr<EVP_PKEY> private_key;  // the key itself, saving the PEM round trip
  // Every connection must present a certificate that verifies against these (PEM, one or more
  // certificates); there is no way to serve TLS without client certificates. The PEM is read
  // only when `client_authorities` is empty.
  std::string client_ca_pem;
  std::vector<std::shared_ptr<X509>> client_authorities;
};

// Failures of connections reported together: the latest reason and how many there were since
// the previous report (this one included).
struct FailureReport {
  std::string reason;
  size_t count = 0;
};

// Turns a stream of failures into at most one report per interval, so that a stranger who
// opens connections by the thousand costs the log a line every few seconds, not a line each.
// The first failure after a quiet interval is reported at once; the ones that follow within
// `interval` are counted and reported together when it ends. Not thread-safe.
class FailureTally {
 public:
  explicit FailureTally(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  // Counts a failure; returns the report to give now, if any.
  std::optional<FailureReport> Add(std::string reason, std::chrono::steady_clock::time_point now);
  // The report of the interval that has ended by `now`, if it counted any failure.
  std::optional<FailureReport> Due(std::chrono::steady_clock::time_point now);
  // What the current interval has counted so far, at once (when serving ends).
  std::optional<FailureReport> TakePending();
  // When Due will next have something to give.
  std::optional<std::chrono::steady_clock::time_point> next_due() const;

 private:
  const std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> interval_end_;  // none: quiet
  FailureReport pending_;
};

// What ServerOptions::admit says of a new connection before a byte of it is read.
enum class Admission {
  kAdmit,       // served, under the bounds below
  kOtherUser,   // the peer belongs to another user: closed at once
  kPeerClosed,  // no one holds the peer's socket any more: closed at once
};

struct ServerOptions {
  // A bound TCP socket, which the server then owns (it calls listen() itself); or, when -1, a
  // new socket on 127.0.0.1:port (0: the kernel picks).
  int listen_fd = -1;
  int port = 0;
  std::optional<TlsCredentials> tls;  // nullopt: plaintext HTTP/2 with prior knowledge (h2c)
  SessionLimits limits;
  // Connections past their handshake at most; a connection beyond it is closed at once.
  size_t max_connections = 32;
  // Anyone on the machine can connect, so connections that have not finished their handshake
  // are bounded apart from the others, in two sets, and a handshake under way is never cut
  // short for a newer connection: that is what keeps the real client's handshake going under a
  // stranger's connect flood.
  // Handshakes under way (the peer has sent a byte, no HTTP/2 frame yet) at most; a connection
  // that starts speaking beyond it is closed at once.
  size_t max_handshakes = 64;
  // Connections that have not sent a byte at most. They hold a descriptor and nothing else;
  // beyond the bound the oldest of them is closed to make room for the new one (the real
  // client speaks as soon as it has connected, so it is silent for a moment only).
  size_t max_silent_connections = 1024;
  // Asked of each accepted connection before anything else; null admits every one. A connection
  // it turns away costs no TLS object and no handshake place. Runs on the I/O thread, so it must
  // be short and must not block.
  std::function<Admission(int fd)> admit;
  // Time a connection gets from accept to its first HTTP/2 frame (TLS handshake included); the
  // host's own client needs milliseconds.
  std::chrono::milliseconds handshake_timeout{5000};
  // Told why connections were dropped for a failure (refused handshake, broken protocol, a
  // bound passed), at most once per `failure_report_interval` with a count (FailureTally).
  // Runs on the I/O thread, so it must be short and must not block.
  std::function<void(const FailureReport& report)> on_failure;
  std::chrono::milliseconds failure_report_interval{10000};
};

// What the server has done so far, for tests and diagnostics.
struct ServerStats {
  size_t accepted = 0;
  size_t refused = 0;             // closed at once for a connection bound
  size_t turned_away = 0;         // closed at once for what `admit` said
  size_t evicted = 0;             // silent connections closed to make room for newer ones
  size_t handshake_failures = 0;  // TLS refused, no ALPN h2, timeout before the first frame
  size_t cut_off = 0;             // sessions ended for breaking the protocol or a bound
  size_t open = 0;                // connections open now
  size_t handshakes = 0;          // of them: handshakes under way
  size_t silent = 0;              // of them: not a byte received yet
  std::string last_failure;       // the latest reason a connection was dropped
};

// Serves `methods` until Shutdown. Thread-safe.
class Server final : private CallObserver, private CallHost {
 public:
  // Listens and starts the I/O thread; the socket accepts connections once this returns.
  // Sets SIGPIPE to be ignored if it has its default action (as gRPC does): a peer closing
  // during a TLS write must not end the process.
  static base::Result<std::unique_ptr<Server>> Start(MethodTable methods, ServerOptions options);
  // Shuts down without grace if Shutdown was not called.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  ServerStats stats() const;

  // Stops accepting, sends GOAWAY on every connection and lets calls in progress run for up to
  // `grace`; then cancels what is left (kServerShutdown), closes every connection and waits for
  // the handlers to return. Handlers must therefore honour cancellation. Must not be called
  // from a handler; a second call only waits.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Connection;
  Server(MethodTable methods, ServerOptions options);

  void CallChanged(std::shared_ptr<ServerCall> call) override;
  void StartCall(std::shared_ptr<ServerCall> call, const StreamingHandler* handler) override;

  std::unique_ptr<Session> NewSession();
  void Loop();
  void Wake();
  void Accept(std::chrono::steady_clock::time_point now);
  void Handshake(Connection& connection);
  void ReadFrom(Connection& connection);
  void Flush(Connection& connection);
  // The session gave up on its peer: the connection drains, and the failure is reported.
  void CutOff(Connection& connection);
  void Drop(Connection& connection, std::string reason, bool failure);
  // Counts a failure toward on_failure's next report.
  void ReportFailure(std::string reason, std::chrono::steady_clock::time_point now);
  void ReportPendingFailures();
  bool MayEvict(const Connection& connection) const;
  // A silent connection has something to read: its handshake starts if there is room for one
  // more (*speaking counts those under way). False when it was dropped or is still silent.
  bool StartHandshake(Connection& connection, size_t* speaking);
  void Work(size_t id);
  void ReapFinishedThreads();
  void RemoveClosed();

  const MethodTable methods_;
  const ServerOptions options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  void* tls_context_ = nullptr;  // SSL_CTX*, null for plaintext
  std::thread io_thread_;

  std::mutex post_mu_;  // guards posted_, shutdown_deadline_
  std::vector<std::shared_ptr<ServerCall>> posted_;
  std::optional<std::chrono::steady_clock::time_point> shutdown_deadline_;

  mutable std::mutex stats_mu_;  // guards stats_
  ServerStats stats_;

  // Handler threads: a call goes to an idle one, or to a new one when none is idle, so that no
  // call waits for another; up to kMaxIdleWorkers stay for the next calls, as a thread costs
  // more to start than most calls take.
  struct Job {
    std::shared_ptr<ServerCall> call;
    const StreamingHandler* handler;
  };
  std::mutex threads_mu_;  // guards everything down to workers_stopping_
  std::condition_variable work_ready_;
  std::deque<Job> jobs_;
  std::map<size_t, std::thread> handler_threads_;
  std::vector<size_t> finished_threads_;  // retired, to be joined
  size_t next_thread_id_ = 0;
  size_t idle_workers_ = 0;
  bool workers_stopping_ = false;

  std::mutex shutdown_mu_;  // serialises Shutdown
  bool stopped_ = false;

  // I/O thread only.
  std::list<std::unique_ptr<Connection>> connections_;
  std::chrono::steady_clock::time_point accept_paused_until_{};
  FailureTally failures_;
};

}  // namespace tfplugin::plugin::h2
