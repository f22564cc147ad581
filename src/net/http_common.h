// Rules every HTTP backend shares: proxy selection, header validation,
// redirect and re-send rules, and the wording of the errors they produce. ProxyForURL (http.h) is
// defined beside them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/env.h"
#include "net/url.h"

namespace tfplugin::net::internal {

// Without surrounding spaces, tabs, CRs and LFs.
std::string Trim(std::string_view s);

// The parts of a URL that proxy selection needs.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // as written; empty if none
};

URLParts PartsOf(const URL& url);
// The port as written, else the scheme's default (443 for https, 80 otherwise).
std::string DefaultPort(const URLParts& p);
// The proxy URL for `target` by the environment, empty for a direct connection (ProxyForURL).
std::string ProxyFor(const URL& target, const base::Getenv& getenv);

bool HasControlCharacter(std::string_view s);
// Why a header cannot be sent ("invalid header field name ..." / "invalid header field value
// for ..."), or empty when it can. The value is never repeated.
std::string HeaderProblem(std::string_view name, std::string_view value);

bool IsRedirect(long status);
// Whether a request may go out again on a fresh connection when its reused one died before any
// answer.
bool MayResend(std::string_view method);

// The time one address of a host gets to connect, of `left` with `addresses_left` still to try
// (Go's dialSerial): an equal share, but at least 2 s while that much is left, taken from the
// addresses at the end of the list.
std::chrono::nanoseconds DialShare(std::chrono::nanoseconds left, std::size_t addresses_left);

// "METHOD URL: why", the form of every exchange error; the URL's password is redacted.
std::string Describe(const std::string& method, const std::string& url, std::string_view why);
// The time-out's text, for a deadline that passed before the answer's head or within its body.
std::string TimeoutWhy(std::chrono::milliseconds timeout, bool in_body);

}  // namespace tfplugin::net::internal
