// HTTP exchanges on plain sockets and OpenSSL with the defaults a careful HTTP client has: verified
// TLS against the system roots (SSL_CERT_FILE and SSL_CERT_DIR honoured, every PEM file of the
// latter whatever its name), proxies from the environment, at most 10 redirects over http and
// https, pooled connections, one overall time-out, per-exchange cancellation and a cap on the bytes
// read of an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "net/resolve.h"

namespace tfplugin::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;               // "GET", "POST", "PATCH", "DELETE", ...
  std::string url;                  // absolute http or https URL
  Headers headers;                  // sent as given; nothing else is added but Host/Content-Length
  std::optional<std::string> body;  // no body: nothing sent (a POST then carries Content-Length 0)
  std::size_t max_body_bytes = 4u << 20;  // the answer's body is read up to this many bytes
  // For requests whose effect cannot be undone (creations): once the request has begun to go out
  // on an established connection, a stop no longer cancels it and the exchange runs to its answer
  // (or the time-out), so that the answer is not lost. A stop before that still cancels it.
  bool finish_once_sent = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;     // the whole body, or its first max_body_bytes when `capped`
  Headers headers;      // of the final answer
  bool capped = false;  // the body went on past max_body_bytes; the rest was not read
};

// Reads one file: its bytes, or nothing when it cannot be read.
using CertFileReader = std::function<std::optional<std::string>(const std::string& path)>;

// Connection and TLS-handshake counts since construction (connections this client opened).
struct HttpStats {
  long connections_opened = 0;
};

// What sends a request and brings back its whole answer: the seam between the code that speaks an
// API and the network. HttpClient is the real one; tests hand their callers a scripted fake.
// Implementations are safe to call from many threads at once.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One exchange, with the contract of HttpClient::Do.
  virtual base::Result<HttpResponse> Do(std::stop_token stop, const HttpRequest& request) = 0;
};

// Thread-safe: one instance serves concurrent exchanges from many threads. It keeps at most 32
// connections, each used by one exchange at a time; further exchanges wait for one to be free.
// Reads SSL_CERT_FILE / SSL_CERT_DIR and the proxy variables through `getenv` when constructed.
class HttpClient final : public HttpTransport {
 public:
  // `timeout` bounds one whole exchange: connecting, redirects, waiting and reading the body.
  // Host names are looked up by `resolver` (net/resolve.h), the system's files by default.
  // `read_cert_file` reads the files of SSL_CERT_DIR when those directories are read whole
  // (empty: the file system); tests make it slow.
  explicit HttpClient(std::chrono::milliseconds timeout,
                      const base::Getenv& getenv = base::ProcessGetenv,
                      ResolverConfig resolver = {}, CertFileReader read_cert_file = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one exchange. An answer is returned only with its body complete (or cut at
  // max_body_bytes, see `capped`); errors mean no whole answer: kInvalidRequest (a URL that does
  // not parse), kTransport (also for a header name that is not a token or a value holding a
  // control character: nothing is sent then; for an answer that breaks the framing rules; for a
  // body cut short: "unexpected EOF"), kTimeout (before or within the body) or kCancelled (stop
  // requested on `stop`; the exchange then ends within about 100 ms, unless `finish_once_sent`
  // holds and the request has gone out).
  // Nothing is retried, except that a GET, HEAD, OPTIONS, TRACE, PUT or DELETE whose reused
  // connection died before any answer may go out once more on a fresh one; any other request
  // (POST, PATCH) reaches the server at most once, and such a loss is kTransport.
  base::Result<HttpResponse> Do(std::stop_token stop, const HttpRequest& request) override;

  HttpStats stats() const;
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Impl;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Impl> impl_;
};

// The proxy URL for `url` by the environment's HTTPS_PROXY, HTTP_PROXY and NO_PROXY (upper case
// first, then lower case); empty for a direct connection. Loopback hosts are always direct.
std::string ProxyForURL(std::string_view url, const base::Getenv& getenv);

// `text` from a server, fit to be shown in a message: control characters (C0, DEL, C1) become
// backslash escapes ("\n", "\x1b", "\u009b") and bytes that are not UTF-8 become "\xNN", so
// that no answer can move the cursor, clear the screen or forge lines on the user's terminal.
// Printable text, non-ASCII letters included, is unchanged.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace tfplugin::net
