/*
 * Runs a cpp-httplib server on a background thread and passes its requests to
 * HttpServerAccess::Serve, which logs each one, picks the first matching fault and route, and
 * builds the answer. mu_ guards the routes, the faults, the log and the stop and hang state, and
 * is released before a route handler runs. Faults that wait sleep on hang_cv_, so Stop() can wake
 * them. Faults that reset a connection find its descriptor through /proc/self/fd by its port pair,
 * since the handler is given ports and no socket. Connections are counted by the task queue and
 * TLS handshakes by an OpenSSL callback.
 */
#include "sandbox/http_server.h"

#include <dirent.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace tidewarden::sandbox {
namespace {

// The port in host byte order. Other families, such as Unix sockets, give -1, which equals no real
// port.
int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return -1;
}

// Every connected socket of this process whose local port is `local_port` (and, unless -1, whose
// peer port is `remote_port`).
std::vector<int> FindConnections(int local_port, int remote_port) {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers.
    if (end == e->d_name || *end != '\0') continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (PortOf(local) != local_port) continue;
    // A listening socket has no peer, so this call fails for it and only connected sockets remain.
    // If a client lives in the same process, its end has the two ports the other way round and
    // does not match either.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (remote_port != -1 && PortOf(peer) != remote_port) continue;
    fds.push_back(static_cast<int>(fd));
  }
  closedir(d);
  return fds;
}

// libcpp-httplib listens with a backlog of 5. A burst of parallel connects (a client filling its
// pool, Terraform's parallel operations) overflows it, and each dropped SYN stalls its connection
// for a second until it is sent again. Listening again on a listening socket raises the backlog.
void WidenBacklog(int local_port) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    int listening = 0;
    socklen_t ol = sizeof listening;
    // Passes over descriptors that are no sockets, sockets on other ports, and connections already
    // accepted on this port; only the listening socket has SO_ACCEPTCONN set.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        PortOf(local) != local_port ||
        getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &ol) != 0 ||
        listening == 0) {
      continue;
    }
    ::listen(static_cast<int>(fd), SOMAXCONN);
  }
  closedir(d);
}

// Aborts a TCP connection with a reset, leaving the descriptor to its owner: disconnecting an
// established socket (connect with AF_UNSPEC) makes the kernel send RST.
// What was written before is delivered first (the reset would discard it while still queued).
void AbortConnection(int local_port, int remote_port) {
  for (int fd : FindConnections(local_port, remote_port)) {
    // The wait is bounded because a peer that has stopped reading would keep the queue from ever
    // emptying.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int queued = 0;
    while (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sockaddr sa{};
    sa.sa_family = AF_UNSPEC;
    (void)::connect(fd, &sa, sizeof sa);
    // A disconnected socket reads as "try again", which keeps httplib's TLS reader polling for a
    // second; put a socket at end-of-file in its place so the worker gives up at once.
    int pair[2];
    // dup2 closes the TCP socket but keeps its descriptor number, so httplib goes on using and
    // later closes the number it knows. With pair[1] closed, reads from pair[0] report
    // end-of-file.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      ::close(pair[1]);
      ::dup2(pair[0], fd);
      ::close(pair[0]);
    }
  }
}

// Grows a JSON object text to `total` bytes with a last member "padding" of `filler`
// characters (a JSON string character). Other bodies, and objects already that long, stay.
void PadJsonObject(std::string& body, std::size_t total, char filler) {
  const std::size_t close = body.find_last_not_of(" \t\r\n");
  if (close == std::string::npos || body[close] != '}' || body[0] != '{') return;
  // Tells {} from an object with members, since only the latter needs a comma before the new one.
  const bool empty = body.find_first_not_of(" \t\r\n", 1) == close;
  std::string member = std::string(empty ? "" : ",") + "\"padding\":\"";
  // Counts all but the filler. For {"a":1} and a total of 30 that is 7 + 12 + 1 = 20, so 10 filler
  // characters follow and the result is exactly 30 bytes. A total of 20 or less leaves the body
  // alone.
  const std::size_t fixed = body.size() + member.size() + 1;  // 1: the closing quote
  if (fixed >= total) return;
  member.append(total - fixed, filler);
  member += '"';
  body.insert(close, member);
}

bool MethodMatches(const std::string& pattern, const std::string& method) {
  return pattern == "*" || pattern == method;
}

// The slot on each SSL object that marks its handshake as counted. OpenSSL hands out an index per
// call, so it is asked for once and kept for the process.
int ExIndex() {
  static const int kIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}
// The slot on the SSL_CTX that holds the owning HttpServer, set in Start() and read in OnTlsInfo.
int CtxExIndex() {
  static const int kIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

void OnTlsInfo(const SSL* ssl, int where, int) {
  // OpenSSL calls this at many points of a handshake; only its completion matters here.
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  SSL* s = const_cast<SSL*>(ssl);
  // TLS 1.3 signals "done" again after post-handshake messages; count each connection once.
  if (SSL_get_ex_data(s, ExIndex()) != nullptr) return;
  SSL_set_ex_data(s, ExIndex(), reinterpret_cast<void*>(1));
  // The callback has no argument for user data, so the server is reached through the context the
  // connection came from.
  auto* server = static_cast<HttpServer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxExIndex()));
  if (server != nullptr) server->CountHandshake(SSL_session_reused(s) == 1);
}

// A thread pool that counts the connections it is handed (one task per accepted connection).
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(HttpServer* owner, std::size_t threads) : owner_(owner), pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    // Counted before the task is queued, so a client that has its answer finds its connection
    // already in the count.
    owner_->CountConnection();
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  HttpServer* owner_;
  httplib::ThreadPool pool_;
};

}  // namespace

// These factories name only the fields their kind uses; the rest keep the struct's defaults.
// Serve() reads the fields by kind, so `bytes` is a total for some kinds and a cut-off point for
// others.
Fault Fault::WithStatus(int status, std::string body) {
  return {.kind = Kind::kStatus, .status = status, .body = std::move(body)};
}
Fault Fault::Delay(std::chrono::milliseconds delay) {
  return {.kind = Kind::kDelay, .delay = delay};
}
Fault Fault::Hang() { return {.kind = Kind::kHang}; }
Fault Fault::Truncate(std::size_t bytes_sent) {
  return {.kind = Kind::kTruncate, .bytes = bytes_sent};
}
Fault Fault::Oversize(std::size_t total_bytes, char filler) {
  return {.kind = Kind::kOversize, .bytes = total_bytes, .filler = filler};
}
Fault Fault::Reset(std::size_t after_body_bytes) {
  return {.kind = Kind::kReset, .bytes = after_body_bytes};
}
Fault Fault::DropAnswer() { return {.kind = Kind::kDropAnswer}; }
Fault Fault::Trickle(std::chrono::milliseconds per_byte) {
  return {.kind = Kind::kTrickle, .delay = per_byte};
}
Fault Fault::Redirect(int status, std::string location) {
  return {.kind = Kind::kRedirect, .status = status, .location = std::move(location)};
}
Fault Fault::Pad(std::size_t total_bytes, char filler) {
  return {.kind = Kind::kPad, .bytes = total_bytes, .filler = filler};
}

// The pointer is null until Start() has chosen a plain or a TLS server; Stop() checks for that.
struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
};

struct HttpServerAccess {
  // Handles one request: log it and choose under the lock, let faults that replace the answer
  // return early, run the handler, then let the remaining faults alter its reply. Worker threads
  // call this in parallel.
  static void Serve(HttpServer& self, const httplib::Request& req, httplib::Response& res) {
    ServerRequest r = ServerRequest::For(req.method, req.target, {}, req.body);
    for (const auto& [k, v] : req.headers) {
      // httplib notes the peer's address among the headers; it was not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(k, v);
    }
    r.remote_port = req.remote_port;
    const int local_port = req.local_port;

    std::optional<Fault> fault;
    RouteHandler handler;
    {
      // Fault and handler are copied out so that the lock can go before either is used. A handler
      // may call AddFault() or ClearLog(), as the emulator's control calls do, and those take mu_
      // themselves.
      std::lock_guard<std::mutex> lock(self.mu_);
      for (HttpServer::FaultEntry& f : self.faults_) {
        // A spent fault stays in the list with times 0 and is passed over. A fault with times 1 is
        // taken once; the next request then meets a later matching fault or the plain handler.
        if (f.fault.times == 0 || !MethodMatches(f.method, r.method)) continue;
        if (!std::regex_match(r.path, f.regex)) continue;
        if (f.fault.times > 0) --f.fault.times;
        fault = f.fault;
        break;
      }
      for (const HttpServer::RouteEntry& route : self.routes_) {
        std::smatch m;
        if (!MethodMatches(route.method, r.method) || !std::regex_match(r.path, m, route.regex)) {
          continue;
        }
        // Group 0 is the whole match, so the captures start at 1.
        for (std::size_t i = 1; i < m.size(); ++i) r.captures.push_back(m[i].str());
        handler = route.handler;
        break;
      }
      // Logged before the fault acts, so requests that are later hung, reset or answered by a
      // fault appear too.
      self.log_.push_back(r);
    }

    using Kind = Fault::Kind;
    if (fault) {
      switch (fault->kind) {
        case Kind::kStatus:
          res.status = fault->status;
          res.set_content(fault->body, "application/json");
          return;
        case Kind::kDelay: {
          std::unique_lock<std::mutex> lock(self.mu_);
          // ReleaseHangs() also notifies this variable, but the predicate looks at stopping_ only,
          // so a delay runs its full time unless the server stops. The request is then handled
          // normally.
          self.hang_cv_.wait_for(lock, fault->delay, [&] { return self.stopping_; });
          break;
        }
        case Kind::kHang: {
          std::unique_lock<std::mutex> lock(self.mu_);
          // Remembering the number releases exactly the hangs that were waiting when
          // ReleaseHangs() raised it; a later hang waits for the next raise.
          const long generation = self.hang_generation_;
          self.hang_cv_.wait(lock,
                             [&] { return self.stopping_ || self.hang_generation_ != generation; });
          // AbortConnection can sleep for up to two seconds, and other requests need mu_
          // meanwhile.
          lock.unlock();
          AbortConnection(local_port, r.remote_port);
          res.status = 500;
          return;
        }
        case Kind::kReset:
          if (fault->bytes == Fault::kNoBody) {
            AbortConnection(local_port, r.remote_port);
            res.status = 500;
            return;
          }
          break;
        case Kind::kRedirect:
          res.status = fault->status;
          // Without a location the answer points back at the request's own target, so a client
          // that follows it comes round again.
          res.set_header("Location", fault->location.empty() ? r.target : fault->location);
          return;
        default:
          break;
      }
    }

    ServerReply reply = handler ? handler(r) : ServerReply::Json(404, R"({"error":"not_found"})");
    // The handler has already run, so its changes stand although the client gets no answer.
    if (fault && fault->kind == Kind::kDropAnswer) {
      AbortConnection(local_port, r.remote_port);
      res.status = 500;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // Filler is added after the body: 100 bytes with a total of 1000 get 900 more, and a longer
    // body stays as it is. kPad instead places the filler inside the JSON object.
    if (fault && fault->kind == Kind::kOversize && reply.body.size() < fault->bytes) {
      reply.body.append(fault->bytes - reply.body.size(), fault->filler);
    }
    if (fault && fault->kind == Kind::kPad) PadJsonObject(reply.body, fault->bytes, fault->filler);
    if (fault && fault->kind == Kind::kTrickle && !reply.body.empty()) {
      // httplib calls the provider after Serve() has returned, when `reply` is gone, so the
      // provider has to share ownership of the body.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const std::chrono::milliseconds per_byte = fault->delay;
      HttpServer* server = &self;
      // Content-Length announces the whole body while one byte goes out per interval: 200 bytes at
      // 1000 ms take about 200 seconds.
      res.set_content_provider(
          body->size(), reply.content_type,
          [body, per_byte, server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (!sink.write(body->data() + offset, 1)) return false;
            std::unique_lock<std::mutex> lock(server->mu_);
            // Stop() must not wait for the rest of a slow answer.
            return !server->hang_cv_.wait_for(lock, per_byte, [&] { return server->stopping_; });
          });
      return;
    }
    if (fault && (fault->kind == Kind::kTruncate || fault->kind == Kind::kReset)) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // The headers promise the full size, but only this much is sent: a limit of 50 on a 120-byte
      // body leaves the client 70 bytes short. A limit beyond the body sends all of it.
      const std::size_t sent = std::min(fault->bytes, body->size());
      const bool reset = fault->kind == Kind::kReset;
      const int remote_port = r.remote_port;
      res.set_content_provider(body->size(), reply.content_type,
                               [body, sent, reset, local_port, remote_port](
                                   std::size_t, std::size_t, httplib::DataSink& sink) {
                                 if (sent > 0) sink.write(body->data(), sent);
                                 if (reset) AbortConnection(local_port, remote_port);
                                 return false;  // ends the answer here; the connection is closed
                               });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  }
};

HttpServer::HttpServer(HttpServerOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string* error) {
  // Writing to a connection the client has closed would otherwise raise SIGPIPE and end the
  // process. The setting holds for the whole process, tests included.
  std::signal(SIGPIPE, SIG_IGN);
  auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  if (options_.tls) {
    const TlsConfig tls = *options_.tls;
    auto server = std::make_unique<httplib::SSLServer>([this, tls](SSL_CTX& ctx) {
      if (SSL_CTX_use_certificate_chain_file(&ctx, tls.cert_file.c_str()) != 1) return false;
      if (SSL_CTX_use_PrivateKey_file(&ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        return false;
      }
      // Set while the context is being prepared, before any connection exists, so the callback
      // finds the server from the first handshake on.
      SSL_CTX_set_ex_data(&ctx, CtxExIndex(), this);
      SSL_CTX_set_info_callback(&ctx, &OnTlsInfo);
      return true;
    });
    if (!server->is_valid()) return fail("cannot load the TLS certificate or key");
    impl_->server = std::move(server);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& svr = *impl_->server;
  // At least one worker, as a pool without threads would serve nothing. A worker stays with its
  // connection while it is kept alive, so this also limits the connections served at once.
  const std::size_t threads = std::max<std::size_t>(options_.threads, 1);
  svr.new_task_queue = [this, threads] { return new CountingQueue(this, threads); };
  // High enough that a client's connection is not closed after a handful of requests, which would
  // distort the connection count.
  svr.set_keep_alive_max_count(1000000);
  svr.set_keep_alive_timeout(10);
  svr.set_tcp_nodelay(true);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    HttpServerAccess::Serve(*this, req, res);
  };
  // A request without Content-Length or Transfer-Encoding has no body (RFC 9112, section 6.3),
  // yet this httplib would wait for one until its read time-out and then answer 400 itself. Such
  // requests (curl -X POST without -d sends them) are answered here, before it starts reading.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const bool may_have_body = req.method == "POST" || req.method == "PUT" ||
                               req.method == "PATCH" || req.method == "DELETE";
    if (!may_have_body || req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    HttpServerAccess::Serve(*this, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Matches line breaks too, which "." does not. Choosing between routes is left to Serve().
  const std::string any = R"([\s\S]*)";
  svr.Get(any, handler);
  svr.Post(any, handler);
  svr.Put(any, handler);
  svr.Patch(any, handler);
  svr.Delete(any, handler);
  svr.Options(any, handler);

  if (options_.port == 0) {
    port_ = svr.bind_to_any_port(options_.host);
    if (port_ <= 0) return fail("cannot listen on " + options_.host);
  } else {
    if (!svr.bind_to_port(options_.host, options_.port)) {
      return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
    }
    port_ = options_.port;
  }
  WidenBacklog(port_);
  // Shared with the thread because it can still be running after Start() has returned. It ends the
  // wait below if listening stops before the server ever reports that it runs.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([&svr, finished] {
    svr.listen_after_bind();
    finished->store(true);
  });
  // stop() is lost on a server that has not begun to listen yet.
  while (!svr.is_running() && !finished->load()) std::this_thread::yield();
  return true;
}

// The order matters: waiting faults are woken first, then accepting ends, then open connections
// are shut down, and only then is the thread joined. A worker still waiting or reading would hold
// up the join. After the join the thread is no longer joinable, so a second call skips that part.
void HttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  hang_cv_.notify_all();
  if (impl_->server) impl_->server->stop();
  if (thread_.joinable()) {
    // Idle keep-alive connections would hold their workers until they time out.
    for (int fd : FindConnections(port_, -1)) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
}

std::string HttpServer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.host + ":" +
         std::to_string(port_);
}

// The same method and pattern replace the handler in place and keep its rank; anything else goes
// to the end. Rank counts, because the first match wins.
void HttpServer::Route(std::string method, std::string path_pattern, RouteHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  for (RouteEntry& r : routes_) {
    if (r.method == method && r.pattern == path_pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  // Compiled before path_pattern is moved from. A malformed pattern throws here and leaves the
  // routes unchanged.
  std::regex re(path_pattern);
  routes_.push_back(
      RouteEntry{std::move(method), std::move(path_pattern), std::move(re), std::move(handler)});
}

// Faults are tried in the order they were added, so an earlier match hides a later one until its
// times are used up. A malformed pattern throws std::regex_error before the list changes.
void HttpServer::AddFault(std::string method, std::string path_pattern, Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(FaultEntry{std::move(method), std::regex(path_pattern), std::move(fault)});
}

// A request that has already taken a fault keeps its copy, so hanging requests go on waiting until
// ReleaseHangs() or Stop().
void HttpServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void HttpServer::ReleaseHangs() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++hang_generation_;
  }
  hang_cv_.notify_all();
}

std::vector<ServerRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<ServerRequest> HttpServer::requests(std::string_view method,
                                                std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ServerRequest> out;
  for (const ServerRequest& r : log_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void HttpServer::ClearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

// Three separate writes without the lock: call this while no connection is being opened if the
// numbers have to agree.
void HttpServer::ResetCounters() {
  connections_ = 0;
  handshakes_ = 0;
  resumptions_ = 0;
}

// Resumed handshakes count in both numbers, so the full ones are handshakes_ minus resumptions_.
void HttpServer::CountHandshake(bool resumed) {
  handshakes_.fetch_add(1);
  if (resumed) resumptions_.fetch_add(1);
}

}  // namespace tidewarden::sandbox
