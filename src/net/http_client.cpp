// The HTTP client's policy above its transport (http_transport.h): the checks made before
// anything goes out, redirects (at most 10; 301/302/303 turn into a GET without body), the
// Authorization header kept for the original host only, no https-to-http step, no body carried
// to another host, and which requests may go out twice.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "net/http.h"
#include "net/http_common.h"
#include "net/http_transport.h"
#include "net/http_wire.h"
#include "net/url.h"

namespace tfplugin::net {

using base::Error;
using base::ErrorKind;
using base::Result;
using internal::Clock;
using namespace internal;

namespace {
constexpr int kMaxRedirects = 10;
}  // namespace

struct HttpClient::Impl {
  Impl(std::chrono::milliseconds timeout, const base::Getenv& getenv, ResolverConfig resolver,
       CertFileReader read_cert_file)
      : transport(timeout, getenv, std::move(resolver), std::move(read_cert_file)) {}
  internal::Transport transport;
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, const base::Getenv& getenv,
                       ResolverConfig resolver, CertFileReader read_cert_file)
    : timeout_(timeout),
      impl_(std::make_unique<Impl>(timeout, getenv, std::move(resolver),
                                   std::move(read_cert_file))) {}

HttpClient::~HttpClient() = default;

HttpStats HttpClient::stats() const { return HttpStats{impl_->transport.connections_opened()}; }

Result<HttpResponse> HttpClient::Do(std::stop_token stop, const HttpRequest& request) {
  const auto deadline = Clock::now() + timeout_;
  const std::string& method = request.method;
  auto fail = [&](ErrorKind kind, std::string_view why) {
    return Error(kind, Describe(method, request.url, why));
  };

  Result<URL> parsed = ParseURL(request.url);
  if (!parsed.ok()) return parsed.error();
  for (const auto& [name, value] : request.headers) {
    if (std::string why = HeaderProblem(name, value); !why.empty()) {
      return fail(ErrorKind::kTransport, why);
    }
  }

  URL url = std::move(*parsed);
  std::string current_method = method;
  std::optional<std::string> body = request.body;
  bool keep_authorization = true;
  const std::string origin_host = base::AsciiLower(url.Hostname());

  for (int hop = 0;; ++hop) {
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(ErrorKind::kTransport, "unsupported protocol scheme " + base::Quote(url.scheme));
    }
    if (url.host.empty()) return fail(ErrorKind::kTransport, "http: no Host in request URL");
    if (stop.stop_requested()) return fail(ErrorKind::kCancelled, "request cancelled");
    // A GET or HEAD carries no body, whatever the caller gave.
    if (current_method == "GET" || current_method == "HEAD") body.reset();
    const Outgoing out{.url = &url,
                       .target = EndpointOf(url),
                       .method = current_method,
                       .headers = &request.headers,
                       .body = &body,
                       .keep_authorization = keep_authorization,
                       .max_body = request.max_body_bytes,
                       .finish_once_sent = request.finish_once_sent};
    // Only a request that changes nothing, or changes it the same way twice, may go out again
    // when its reused connection dies before any answer.
    Result<HttpResponse> r = impl_->transport.Exchange(
        stop, deadline, out, impl_->transport.Proxy(url), MayResend(current_method));
    if (!r.ok()) return fail(r.error().kind(), r.error().message());
    HttpResponse& answer = *r;

    std::string location;
    for (const auto& [name, value] : answer.headers) {
      if (base::EqualsIgnoreCase(name, "location")) {
        location = value;
        break;
      }
    }
    if (!IsRedirect(answer.status) || location.empty()) return std::move(answer);
    Result<URL> target = ParseURL(location);
    if (!target.ok()) {
      return fail(ErrorKind::kTransport, "failed to parse Location header " +
                                             base::Quote(RedactPassword(location)) + ": " +
                                             target.error().message());
    }
    URL next = ResolveReference(url, *target);
    if (hop + 1 > kMaxRedirects) {
      return fail(ErrorKind::kTransport,
                  "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
      // The target is fetched, not re-submitted: the body is dropped with the method.
      if (current_method != "GET" && current_method != "HEAD") current_method = "GET";
      body.reset();
    }
    // Redirects must not leak what the caller meant for the original server: a bearer JWT or a
    // form carrying the API key never travels in the clear, and a re-sent body never goes to
    // another host.
    if (url.scheme == "https" && next.scheme == "http") {
      return fail(ErrorKind::kTransport, "refusing a redirect from https to http");
    }
    const std::string next_host = base::AsciiLower(next.Hostname());
    if (body && next_host != origin_host) {
      return fail(ErrorKind::kTransport,
                  "refusing to send the request body to another host on redirect");
    }
    url = std::move(next);
    if (next_host != origin_host) keep_authorization = false;
  }
}
}  // namespace tfplugin::net
