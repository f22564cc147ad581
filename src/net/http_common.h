// Rules every HTTP backend shares: URL splitting for transport decisions, header validation,
// redirect and re-send rules, and the wording of the errors they produce. ProxyForURL (http.h) is
// defined beside them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tfplugin::net::internal {

// Without surrounding spaces, tabs, CRs and LFs.
std::string Trim(std::string_view s);

// The parts of an absolute URL that transport decisions need.
struct URLParts {
  std::string scheme;  // lower case; empty if the URL has none
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // as written; empty if none
};

// Splits scheme and authority without validating the rest.
URLParts SplitURL(std::string_view url);
// The port as written, else the scheme's default (443 for https, 80 otherwise).
std::string DefaultPort(const URLParts& p);

bool HasControlCharacter(std::string_view s);
// Why a header cannot be sent ("invalid header field name ..." / "invalid header field value
// for ..."), or empty when it can. The value is never repeated.
std::string HeaderProblem(std::string_view name, std::string_view value);

bool IsRedirect(long status);
// Whether a request may go out again on a fresh connection when its reused one died before any
// answer.
bool MayResend(std::string_view method);

// "METHOD URL: why", the form of every exchange error.
std::string Describe(const std::string& method, const std::string& url, std::string_view why);
std::string TimeoutWhy(std::chrono::milliseconds timeout);

}  // namespace tfplugin::net::internal
