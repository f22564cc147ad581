// The HTTP client's transport: a pool of connections, dialing (through the net floor's own name
// lookups), CONNECT tunnels through an http proxy, the TLS handshake, and one exchange of a request
// for its whole answer on a pooled or new connection. Redirects, the Authorization policy and
// whether a request may go out twice are the client's (http_client.cpp). Internal to src/net.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "net/http.h"
#include "net/http_conn.h"
#include "net/http_wire.h"
#include "net/resolve.h"
#include "net/tls_roots.h"
#include "net/url.h"

namespace tfplugin::net::internal {

// Connections one client holds at most, busy or idle; further exchanges wait for one to be free.
inline constexpr std::size_t kMaxConnections = 32;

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

// Thread-safe: many exchanges run at once, each on a connection of its own.
class Transport {
 public:
  // Reads the proxy variables and the trust settings (TlsRoots) through `getenv`, once.
  Transport(std::chrono::milliseconds timeout, const base::Getenv& getenv, ResolverConfig resolver,
            CertFileReader read_cert_file);

  // The proxy URL for `url` by the environment read at construction; empty for none.
  std::string Proxy(const URL& url) const;

  // One request and its whole answer, on a pooled connection or a new one, through `proxy_url`
  // if not empty. When a reused connection dies before any answer, the request goes out once
  // more on a new one only if `may_resend`; otherwise that is kTransport "connection lost before
  // any answer; ...". Errors carry the reason alone; the client says which request.
  base::Result<HttpResponse> Exchange(std::stop_token stop, Clock::time_point deadline,
                                      const Outgoing& o, const std::string& proxy_url,
                                      bool may_resend);

  // Connections this transport opened.
  long connections_opened() const { return connections_.load(); }

 private:
  // A new connection to the target, through the proxy if there is one.
  Step Open(const Endpoint& target, const URL* proxy, const Waiter& w, Conn& c);
  base::Error Failure(const Step& s, bool in_body) const;

  const std::chrono::milliseconds timeout_;
  TlsRoots roots_;
  std::vector<std::pair<std::string, std::string>> proxy_env_;  // read once
  Pool pool_;
  std::atomic<long> connections_{0};
  const ResolverConfig resolver_;
};

}  // namespace tfplugin::net::internal
