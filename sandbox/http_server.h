// A scripted loopback HTTP(S) server: per-route handlers, per-route fault injection, a request log
// and connection / TLS-handshake counters. The base of the API emulator and of the client's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox/request.h"

namespace tidewarden::sandbox {

struct TlsConfig {
  std::string cert_file;  // PEM chain, leaf first
  std::string key_file;   // PEM private key
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port (see HttpServer::port())
  std::optional<TlsConfig> tls;
  std::size_t threads = 32;  // each open connection holds one while it lives
};

using RouteHandler = std::function<ServerReply(const ServerRequest&)>;

// A deviation from the handler's normal answer, for the next `times` matching requests.
struct Fault {
  enum class Kind {
    kStatus,      // answer `status` with `body` instead of calling the handler
    kDelay,       // wait `delay`, then answer normally
    kHang,        // never answer; abort the connection on ReleaseHangs() or Stop()
    kTruncate,    // announce the full body but send only its first `bytes`, then close
    kOversize,    // the handler's body followed by `filler` up to `bytes` in total
    kReset,       // abort the connection (TCP reset) after `bytes` of the body; kNoBody: before
                  // any answer, without calling the handler
    kDropAnswer,  // call the handler (its change is made), then abort the connection before
                  // any byte of the answer
    kTrickle,     // the handler's answer with its body sent one byte per `delay`
    kRedirect,    // answer `status` with Location `location` instead of calling the handler;
                  // an empty `location` points back at the request's own target (a loop)
    kPad,         // the handler's JSON object answer grown to `bytes` by a "padding" member of
                  // `filler` characters: still valid JSON, but only when read whole
  };
  static constexpr std::size_t kNoBody = static_cast<std::size_t>(-1);

  Kind kind = Kind::kStatus;
  int status = 500;
  std::string body{};
  std::chrono::milliseconds delay{0};
  std::size_t bytes = 0;
  char filler = ' ';
  std::string location{};
  int times = -1;  // how many matching requests it affects; -1: all

  static Fault WithStatus(int status, std::string body = "");
  static Fault Delay(std::chrono::milliseconds delay);
  static Fault Hang();
  static Fault Truncate(std::size_t bytes_sent);
  static Fault Oversize(std::size_t total_bytes, char filler = ' ');
  static Fault Reset(std::size_t after_body_bytes = kNoBody);
  static Fault DropAnswer();
  static Fault Trickle(std::chrono::milliseconds per_byte);
  static Fault Redirect(int status = 302, std::string location = "");
  static Fault Pad(std::size_t total_bytes, char filler = 'x');
  Fault Times(int n) const {
    Fault f = *this;
    f.times = n;
    return f;
  }
};

// Thread-safe: routes, faults and the log may be changed and read while serving. Handlers run on
// the server's worker threads. Start() ignores SIGPIPE for the process (an aborted connection must
// not kill it). The destructor stops the server.
class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and serves on a thread of its own. False (with a reason in *error) if it cannot listen.
  bool Start(std::string* error = nullptr);
  // Releases hung requests, closes open connections and joins the serving thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http), without a trailing slash.
  std::string base_url() const;

  // Adds a route: `method` ("GET", ... or "*" for any) and an ECMAScript regex that must match the
  // whole raw path. The first matching route in order of addition answers; adding the same method
  // and pattern again replaces its handler. Unmatched requests get 404 {"error":"not_found"}.
  void Route(std::string method, std::string path_pattern, RouteHandler handler);

  // Adds a fault for requests matching `method` ("*": any) and the path regex. The first fault
  // added that matches and has uses left applies; at most one fault per request.
  void AddFault(std::string method, std::string path_pattern, Fault fault);
  void ClearFaults();
  // Lets every request held by a kHang fault go (its connection is aborted).
  void ReleaseHangs();

  // The requests received so far, in order of arrival (faulted ones included).
  std::vector<ServerRequest> requests() const;
  // The requests for one method and exact raw path.
  std::vector<ServerRequest> requests(std::string_view method, std::string_view path) const;
  void ClearLog();

  // TCP connections accepted, TLS handshakes completed (resumed ones included), and the resumed
  // ones.
  long connections_accepted() const { return connections_.load(); }
  long tls_handshakes() const { return handshakes_.load(); }
  long tls_resumptions() const { return resumptions_.load(); }
  // Sets the three counters back to zero.
  void ResetCounters();

  // Internal hooks for the TLS and task-queue callbacks.
  void CountConnection() { connections_.fetch_add(1); }
  void CountHandshake(bool resumed);

 private:
  struct Impl;
  struct RouteEntry {
    std::string method;
    std::string pattern;
    std::regex regex;
    RouteHandler handler;
  };
  struct FaultEntry {
    std::string method;
    std::regex regex;
    Fault fault;
  };

  HttpServerOptions options_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;  // guards routes_, faults_, log_, stopping_ and hang_generation_
  std::vector<RouteEntry> routes_;
  std::vector<FaultEntry> faults_;
  std::vector<ServerRequest> log_;
  bool stopping_ = false;
  long hang_generation_ = 0;
  std::condition_variable hang_cv_;

  std::atomic<long> connections_{0};
  std::atomic<long> handshakes_{0};
  std::atomic<long> resumptions_{0};

  friend struct HttpServerAccess;
};

}  // namespace tidewarden::sandbox
