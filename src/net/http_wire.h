// The HTTP/1.1 wire as the client speaks it: the bytes of a request, and the reading of an
// answer's head and body by the rules of Go's net/http (whose error texts these are). The
// http_answer fuzz target drives these through a loopback server. Internal to src/net.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "net/http.h"
#include "net/http_common.h"
#include "net/http_conn.h"
#include "net/url.h"

namespace tfplugin::net::internal {

// The prefix Go puts before every failure to read an answer's head once it has begun.
inline constexpr std::string_view kBroken = "net/http: HTTP/1.x transport connection broken: ";

// A failure within an answer's head: kBroken and `why`.
Step Broken(std::string_view why);

// An answer's status line and header fields.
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

// The status line and header fields of one answer, at most 1 MiB of them. `first`: the first
// answer to the request (the connection's end before any byte of it is then a plain "EOF").
Step ReadHead(Conn& c, const Waiter& w, bool first, Head* head);

// How an answer's body is delimited.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kToClose } kind = kNone;
  unsigned long long length = 0;
};

// Go's readTransfer: at most one Transfer-Encoding, and only "chunked"; Content-Length repeated
// only with one value, written as plain digits within int64.
Step FramingOf(const Head& head, bool head_request, Framing* f);

// Reads the body as `f` frames it, at most `max` bytes of it. Ok with the body whole, or cut at
// `max` (*capped); any other end is a failure: the answer is not whole.
Step ReadBody(Conn& c, const Waiter& w, const Framing& f, std::size_t max, std::string* body,
              bool* capped);

// Where a URL leads: its scheme, host (lower case, IPv6 without brackets) and port (the scheme's
// default when none is written).
struct Endpoint {
  std::string scheme, host, port;
};

inline Endpoint EndpointOf(const URL& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  return {url.scheme, base::AsciiLower(url.Hostname()), std::move(port)};
}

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

// The request's bytes: request line, headers, body. Through an http proxy the target is written
// absolute and carries the proxy's credentials.
std::string RequestBytes(const Outgoing& o, const URL* proxy);

// The Proxy-Authorization header line for the proxy's user and password; empty without a user.
std::string ProxyAuthorization(const URL& proxy);

}  // namespace tfplugin::net::internal
