// URLs read the way Go's net/url reads them, with its error texts: the one reading of a URL that
// every decision of an exchange (where to connect, which proxy, whether credentials follow a
// redirect) is made from, so no two of them can disagree about where a URL leads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tfplugin::net {

struct URL {
  std::string scheme;                   // lower case; empty for a relative reference
  std::string opaque;                   // "scheme:opaque" (no "//" after the colon)
  std::optional<std::string> username;  // decoded; nullopt when there is no userinfo
  std::optional<std::string> password;  // decoded; nullopt when the userinfo has no ':'
  std::string host;                     // host or host:port, decoded; IPv6 in brackets
  std::string path;                     // decoded
  std::string raw_path;                 // as written, when it differs from path's own escaping
  bool force_query = false;             // a '?' with nothing after it
  std::string raw_query;                // as written, without the '?'
  std::string fragment;                 // decoded

  // The host without port and brackets, as written (not lowered).
  std::string Hostname() const;
  // The digits after the host's ':', or empty.
  std::string Port() const;
  // The path as it goes on the wire: the written form when it is a valid escaping of `path`.
  std::string EscapedPath() const;
  // Path and query for a request line ("/" when the path is empty).
  std::string RequestURI() const;
};

// Go's url.Parse. On failure a kInvalidRequest error "parse \"URL\": why", the URL quoted as %q
// with its password redacted.
base::Result<URL> ParseURL(std::string_view raw);

// Go's URL.ResolveReference: `ref` read against `base` (RFC 3986, 5.2), dot segments removed.
URL ResolveReference(const URL& base, const URL& ref);

// `raw` with the password of its userinfo, if any, replaced by "xxxxx", as Go's URL.Redacted
// writes it; for quoting a URL in an error. A URL that does not parse is redacted as far as its
// userinfo can be told: up to the last '@' after "//" when the user name holds no '/', '?' or '#'.
std::string RedactPassword(std::string_view raw);

}  // namespace tfplugin::net
