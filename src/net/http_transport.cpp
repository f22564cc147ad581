#include "net/http_transport.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/quote.h"
#include "base/strings.h"
#include "net/http_common.h"
#include "net/tls_handshake.h"

namespace tfplugin::net::internal {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// host:port as Go writes a dial address.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The other address family is raced this long after the first began (Go's fallback delay).
constexpr auto kFallbackDelay = std::chrono::milliseconds(300);

// An address as Go writes a dial address: "127.0.0.1:443", "[::1]:443".
std::string AddressText(const SocketAddress& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (e.address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&e.address);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&e.address);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  std::string host = buf;
  if (v6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    host += "%";
    host += ::if_indextoname(v6->sin6_scope_id, name) != nullptr
                ? std::string(name)
                : std::to_string(v6->sin6_scope_id);
  }
  return "[" + host + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// The addresses of one family, tried one after another, each with its share of the time left
// (DialShare). Owns the socket being connected.
struct SerialDial {
  std::vector<SocketAddress> addresses;
  std::size_t next = 0;
  bool started = false;
  int fd = -1;
  bool connected = false;   // fd is connected
  std::string current;      // the address fd connects to, as text
  Clock::time_point until;  // when fd's share ends
  std::string first_error;  // Go reports the first address's failure

  SerialDial() = default;
  ~SerialDial() {
    if (fd >= 0) ::close(fd);
  }
  SerialDial(const SerialDial&) = delete;
  SerialDial& operator=(const SerialDial&) = delete;

  bool Done() const { return started && fd < 0 && next >= addresses.size(); }

  void Note(const std::string& why) {
    if (first_error.empty()) first_error = "dial tcp " + current + ": " + why;
  }

  void Drop(const std::string& why) {
    Note(why);
    ::close(fd);
    fd = -1;
  }

  // Begins to connect to the next address, passing over those that fail at once; with none left,
  // Done() says so.
  void StartNext(Clock::time_point deadline) {
    started = true;
    while (fd < 0 && next < addresses.size()) {
      const SocketAddress& e = addresses[next];
      const auto now = Clock::now();
      until = now + DialShare(deadline - now, addresses.size() - next);
      ++next;
      current = AddressText(e);
      fd = ::socket(e.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        Note("socket: " + ErrnoText(errno));
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) == 0) {
        connected = true;
      } else if (errno != EINPROGRESS) {
        Drop("connect: " + ErrnoText(errno));
      }
    }
  }

  // After a wait: the connect's outcome if fd became ready, or the end of its share.
  void Settle(const pollfd& p, Clock::time_point deadline) {
    if (fd < 0 || connected) return;
    if (p.revents != 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) {
        connected = true;
        return;
      }
      Drop("connect: " + ErrnoText(err));
    } else if (Clock::now() >= until) {
      Drop("i/o timeout");
    } else {
      return;
    }
    StartNext(deadline);
  }
};

// A TCP connection to one of the host's addresses, as Go dials: the addresses of the first one's
// family in turn, each with a share of the time left, and those of the other family raced in the
// same way from 300 ms on, or from when the first family has failed (Happy Eyeballs, RFC 6555).
// The first connection made wins and the others are closed. Fails with the first family's first
// error; the exchange's deadline and stop end it at once.
Step Dial(const std::string& host, const std::string& port, const ResolverConfig& resolver,
          const Waiter& w, int* out) {
  // The port was checked (CheckPort).
  const long number = std::strtol(port.c_str(), nullptr, 10);
  Result<std::vector<SocketAddress>> found =
      LookupHost(host, static_cast<std::uint16_t>(number), resolver, w.stop(), w.deadline());
  if (!found.ok()) {
    if (found.error().kind() == ErrorKind::kCancelled) return {Fail::kCancelled, ""};
    if (found.error().kind() == ErrorKind::kTimeout) return {Fail::kTimeout, ""};
    return Failed("dial tcp: " + found.error().message());
  }
  if (found->empty()) return Failed("dial tcp: missing address");
  SerialDial primary, fallback;
  const sa_family_t first_family = found->front().address.ss_family;
  for (const SocketAddress& e : *found) {
    (e.address.ss_family == first_family ? primary : fallback).addresses.push_back(e);
  }
  const Clock::time_point fallback_at = Clock::now() + kFallbackDelay;
  primary.StartNext(w.deadline());
  while (true) {
    if (!fallback.started && !fallback.addresses.empty() &&
        (primary.Done() || Clock::now() >= fallback_at)) {
      fallback.StartNext(w.deadline());
    }
    for (SerialDial* d : {&primary, &fallback}) {
      if (!d->connected) continue;
      const int one = 1;
      ::setsockopt(d->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      *out = d->fd;
      d->fd = -1;
      return {};  // the other's socket closes with it
    }
    if (primary.Done() && (fallback.addresses.empty() || fallback.Done())) {
      return Failed(primary.first_error);
    }
    std::vector<pollfd> fds;
    Clock::time_point until = Clock::time_point::max();
    if (!fallback.started && !fallback.addresses.empty()) until = fallback_at;
    for (SerialDial* d : {&primary, &fallback}) {
      if (d->fd < 0) continue;
      fds.push_back({d->fd, POLLOUT, 0});
      until = std::min(until, d->until);
    }
    if (Step s = w.WaitAny(fds, until); !s.ok()) return s;
    std::size_t i = 0;
    for (SerialDial* d : {&primary, &fallback}) {
      if (d->fd < 0) continue;
      d->Settle(fds[i++], w.deadline());
    }
  }
}

// A port we can dial, else Go's dial error for it.
Step CheckPort(const std::string& port) {
  unsigned long n = 0;
  for (const char ch : port) {
    n = n * 10 + static_cast<unsigned long>(ch - '0');
    if (n > 65535) break;
  }
  if (port.empty() || n > 65535) return Failed("dial tcp: address " + port + ": invalid port");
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
}  // namespace

Transport::Transport(std::chrono::milliseconds timeout, const base::Getenv& getenv,
                     ResolverConfig resolver, CertFileReader read_cert_file)
    : timeout_(timeout), roots_(getenv, std::move(read_cert_file)), resolver_(std::move(resolver)) {
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    if (std::optional<std::string> v = getenv(name)) proxy_env_.emplace_back(name, *v);
  }
}

std::string Transport::Proxy(const URL& url) const {
  return ProxyFor(url, [this](const char* name) -> std::optional<std::string> {
    for (const auto& [k, v] : proxy_env_) {
      if (k == name) return v;
    }
    return std::nullopt;
  });
}

Step Transport::Open(const Endpoint& target, const URL* proxy, const Waiter& w, Conn& c) {
  if (proxy == nullptr) {
    if (Step s = CheckPort(target.port); !s.ok()) return s;
    if (Step s = Dial(target.host, target.port, resolver_, w, &c.fd); !s.ok()) return s;
    connections_.fetch_add(1);
    if (target.scheme == "https") {
      return roots_.WithBundleHint(Handshake(c, roots_.Context(), target.host, w), c);
    }
    return {};
  }
  if (proxy->scheme != "http") {
    return Failed("proxyconnect tcp: unsupported proxy scheme " + base::Quote(proxy->scheme));
  }
  const Endpoint via = EndpointOf(*proxy);
  Step s = CheckPort(via.port);
  if (s.ok()) s = Dial(via.host, via.port, resolver_, w, &c.fd);
  if (!s.ok()) {
    if (s.fail == Fail::kTransport) s.why = "proxyconnect tcp: " + s.why;
    return s;
  }
  connections_.fetch_add(1);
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
  // Only 200 opens the tunnel: another 2xx (201, 204) is no promise that the bytes that follow
  // reach the target. The failure is the status text alone, as Go's transport words it.
  if (head.status != 200) {
    std::string why = "proxyconnect tcp: ";
    why += head.reason.empty() ? std::string("unknown status code")
                               : EscapeControlCharacters(head.reason);
    return Failed(std::move(why));
  }
  c.in.clear();
  c.received = false;
  return roots_.WithBundleHint(Handshake(c, roots_.Context(), target.host, w), c);
}

Error Transport::Failure(const Step& s, bool in_body) const {
  switch (s.fail) {
    case Fail::kCancelled:
      return Error(ErrorKind::kCancelled, "request cancelled");
    case Fail::kTimeout:
      return Error(ErrorKind::kTimeout, TimeoutWhy(timeout_, in_body));
    default:
      return Error(ErrorKind::kTransport, s.why);
  }
}

Result<HttpResponse> Transport::Exchange(std::stop_token stop, Clock::time_point deadline,
                                         const Outgoing& o, const std::string& proxy_url,
                                         bool may_resend) {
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
    if (!pool_.Take(key, stop, deadline, &c)) {
      return Failure({stop.stop_requested() ? Fail::kCancelled : Fail::kTimeout, ""}, false);
    }
    // A connection the server closed while idle is not worth a try; a retry gets a new one.
    if (c && (attempt > 0 || !StillOpen(*c))) c.reset();
    const bool reused = c != nullptr;
    const bool dirs_were_whole = roots_.DirsWhole();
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
                                   roots_.MayCureByReadingDirs(c->verify_result, dirs_were_whole);
      c.reset();
      pool_.Release();
      if (needs_dir_roots) {
        if (Step read = roots_.ReadDirsWhole(stop, deadline); !read.ok()) {
          return Failure(read, false);
        }
        continue;
      }
      if (lost && attempt == 0) {
        if (may_resend) continue;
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
      pool_.Put(std::move(c));
    } else {
      c.reset();
      pool_.Release();
    }
    if (!s.ok()) return Failure(s, true);
    response.headers = std::move(head.headers);
    return response;
  }
}

}  // namespace tfplugin::net::internal
