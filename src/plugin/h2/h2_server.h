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
struct TlsCredentials {
  std::string certificate_pem;
  std::string private_key_pem;            // read only when `private_key` is null
  std::shared_ptr<EVP_PKEY> private_key;  // the key itself, saving the PEM round trip
  // Every connection must present a certificate that verifies against these (PEM, one or more
  // certificates); there is no way to serve TLS without client certificates.
  std::string client_ca_pem;
};

struct ServerOptions {
  // A bound TCP socket, which the server then owns (it calls listen() itself); or, when -1, a
  // new socket on 127.0.0.1:port (0: the kernel picks).
  int listen_fd = -1;
  int port = 0;
  std::optional<TlsCredentials> tls;  // nullopt: plaintext HTTP/2 with prior knowledge (h2c)
  SessionLimits limits;
  // Open connections at most. A connection beyond it evicts the oldest one that has not yet
  // finished its handshake, or is refused when every one has.
  size_t max_connections = 32;
  // Time a connection gets from accept to its first HTTP/2 frame (TLS handshake included).
  std::chrono::milliseconds handshake_timeout{10000};
  // Told why a connection was dropped for a failure (refused handshake, broken protocol, a
  // bound passed). Runs on the I/O thread, so it must be short and must not block.
  std::function<void(const std::string& reason)> on_failure;
};

// What the server has done so far, for tests and diagnostics.
struct ServerStats {
  size_t accepted = 0;
  size_t refused = 0;             // dropped for the connection limit
  size_t handshake_failures = 0;  // TLS refused, no ALPN h2, timeout before the first frame
  size_t cut_off = 0;             // sessions ended for breaking the protocol or a bound
  size_t open = 0;                // connections open now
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
  void Drop(Connection& connection, std::string reason, bool failure);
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
};

}  // namespace tfplugin::plugin::h2
