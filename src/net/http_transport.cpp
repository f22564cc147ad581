#include "net/http_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    return Failed("dial tcp: " + found.error().message());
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
  return Failed("dial tcp " + JoinHostPort(host, port) + ": connect: " + ErrnoText(last));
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
  if (head.status < 200 || head.status > 299) {
    std::string why = "proxyconnect tcp: " + std::to_string(head.status);
    if (!head.reason.empty()) {
      why += ' ';
      why += EscapeControlCharacters(head.reason);
    }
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
