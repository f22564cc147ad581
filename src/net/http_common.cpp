/*
 * Answers the policy questions around an HTTP exchange without doing any I/O: which proxy a URL
 * goes through, whether a header may be sent, which statuses redirect, what may be sent twice and
 * how errors read. Proxy selection runs from ProxyForURL or Transport::Proxy into ProxyFor, which
 * picks a variable by scheme, then exempts local hosts and the NO_PROXY entries. Hosts are
 * compared in lower case and IP addresses as parsed bytes, so spelling does not matter. Nothing is
 * kept between calls; the environment is read through the getenv passed in.
 */
#include "net/http_common.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"
#include "net/http.h"

namespace tfplugin::net {
using namespace internal;

namespace {

// Only the first 4 bytes count when family is AF_INET; the others may hold leftovers of a mapped
// address.
struct IPAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<IPAddress> ParseIP(const std::string& s) {
  IPAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address compares as IPv4.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IPAddress& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kLoop6, 16) == 0;
}

bool SameIP(const IPAddress& a, const IPAddress& b) {
  const std::size_t n = a.family == AF_INET ? 4 : 16;
  return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), n) == 0;
}

// The entry must contain a slash, which NoProxyMatches checks before calling. A network that does
// not parse or is of the other family matches nothing; /0 matches every address of its family.
bool InCIDR(const IPAddress& ip, const std::string& cidr) {
  const std::size_t slash = cidr.find('/');
  auto net = ParseIP(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  int bits = 0;
  const std::string len = cidr.substr(slash + 1);
  // Three digits at most keep bits from overflowing before the range check.
  if (len.empty() || len.size() > 3) return false;
  for (char c : len) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    bits = bits * 10 + (c - '0');
  }
  const int max = ip.family == AF_INET ? 32 : 128;
  if (bits > max) return false;
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((ip.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY exempts the host (and port) from the proxy.
bool NoProxyMatches(const std::string& no_proxy, const URLParts& target) {
  const std::string port = DefaultPort(target);
  const std::optional<IPAddress> target_ip = ParseIP(target.host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry =
        base::AsciiLower(Trim(std::string_view(no_proxy).substr(start, comma - start)));
    // Advanced before any check, because each `continue` below relies on it. After the last entry
    // start is size() + 1, which ends the loop.
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (target_ip && InCIDR(*target_ip, entry)) return true;
      continue;
    }
    std::string host = entry, entry_port;
    if (!entry.empty() && entry[0] == '[') {
      const std::size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      // "[::1]:443" gives host "::1" and port "443".
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon means host:port. A bare IPv6 address has at least two and stays whole.
      const std::size_t pc = entry.find(':');
      host = entry.substr(0, pc);
      entry_port = entry.substr(pc + 1);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    // An IP entry is matched by address alone and never falls through to the name suffix rules.
    if (auto ip = ParseIP(host)) {
      if (target_ip && SameIP(*ip, *target_ip)) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and so follows the subdomain rule below.
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    if (!host.empty() && host[0] == '.') {
      // ".example.com" matches the subdomains only.
      if (target.host.size() > host.size() &&
          target.host.compare(target.host.size() - host.size(), host.size(), host) == 0) {
        return true;
      }
      continue;
    }
    if (target.host == host) return true;
    // The added dot makes "example.com" cover "api.example.com" but not "notexample.com".
    const std::string dotted = "." + host;
    if (target.host.size() > dotted.size() &&
        target.host.compare(target.host.size() - dotted.size(), dotted.size(), dotted) == 0) {
      return true;
    }
  }
  return false;
}

// The caller must rule out NUL first, since strchr also finds the terminator of the string it
// searches.
bool IsTokenCharacter(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

namespace internal {

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

URLParts PartsOf(const URL& url) {
  return {url.scheme, base::AsciiLower(url.Hostname()), url.Port()};
}

std::string DefaultPort(const URLParts& p) {
  if (!p.port.empty()) return p.port;
  return p.scheme == "https" ? "443" : "80";
}

bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Why a header cannot be sent, or empty when it can. A CR or LF in a value (say, from a token an
// outside server handed us) would end the header early and let the rest pose as headers of its
// own, so every control character but the tab is refused. The value itself is never repeated:
// it is often a credential.
std::string HeaderProblem(std::string_view name, std::string_view value) {
  const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c != '\0' && IsTokenCharacter(static_cast<unsigned char>(c));
  });
  if (!name_ok) {
    // A refused name is shown with control bytes, non-ASCII bytes, quotes and backslashes as hex,
    // so a line feed appears as \x0a and cannot break up the error message.
    std::string shown;
    for (const char c : name) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", u);
        shown += hex;
      } else {
        shown += c;
      }
    }
    return "invalid header field name \"" + shown + "\"";
  }
  const bool value_ok = std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
  if (!value_ok) return "invalid header field value for \"" + std::string(name) + "\"";
  return "";
}

// 307 and 308 differ from the other three in HttpClient::Do, which keeps the method and body for
// them.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether a request may go out again when its reused connection died before any answer: only
// when repeating it has the effect of sending it once (RFC 9110, 9.2.2). A POST or PATCH that
// reached the server may have been carried out already.
bool MayResend(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

std::string Describe(const std::string& method, const std::string& url, std::string_view why) {
  return method + " " + RedactPassword(url) + ": " + std::string(why);
}

// The number is the configured limit the caller passes in, not the time that actually went by.
std::string TimeoutWhy(std::chrono::milliseconds timeout, bool in_body) {
  return "time-out of " + std::to_string(timeout.count()) + " ms exceeded while " +
         (in_body ? "reading the body" : "awaiting headers");
}

std::string ProxyFor(const URL& url, const base::Getenv& getenv) {
  auto any = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      // The upper-case name wins, and a variable set to an empty value counts as unset, so the
      // lower-case one is still tried.
      if (auto v = getenv(name); v && !v->empty()) return *v;
    }
    return "";
  };
  const URLParts target = PartsOf(url);
  std::string proxy;
  if (target.scheme == "https") {
    proxy = any("HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http") {
    proxy = any("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty() || target.host.empty()) return "";
  if (target.host == "localhost") return "";
  if (auto ip = ParseIP(target.host); ip && IsLoopback(*ip)) return "";
  if (NoProxyMatches(any("NO_PROXY", "no_proxy"), target)) return "";
  return proxy;
}

std::chrono::nanoseconds DialShare(std::chrono::nanoseconds left, std::size_t addresses_left) {
  constexpr std::chrono::nanoseconds kSaneMinimum = std::chrono::seconds(2);
  if (left <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const std::chrono::nanoseconds share =
      left / static_cast<std::int64_t>(std::max<std::size_t>(addresses_left, 1));
  // With 10 s left and 2 addresses each gets 5 s. With 3 s and 3 addresses the equal share of 1 s
  // is raised to 2 s, and with 1 s left the address gets just that 1 s.
  if (share >= kSaneMinimum) return share;
  return std::min(left, kSaneMinimum);
}

}  // namespace internal

std::string ProxyForURL(std::string_view url, const base::Getenv& getenv) {
  const base::Result<URL> parsed = ParseURL(url);
  if (!parsed.ok()) return "";
  std::string proxy = ProxyFor(*parsed, getenv);
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Makes text from a peer fit for a one-line message, as Transport::Open does with a proxy's status
// reason. Printable characters, non-ASCII included, pass unchanged.
std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t n = base::DecodeUtf8(text, i, &rune);
    if (n == 0) {  // a byte that starts no character
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      // Only this one byte is skipped, so a valid character right after it is still decoded.
      ++i;
      continue;
    }
    // Besides the ASCII controls and DEL, the C1 range U+0080 to U+009F is escaped.
    if (rune >= 0x20 && rune != 0x7f && !(rune >= 0x80 && rune < 0xa0)) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    if (rune >= '\a' && rune <= '\r') {  // \a \b \t \n \v \f \r
      out += '\\';
      // The seven codes from 7 to 13 index the string: a line feed is 10, and 10 - 7 = 3 picks
      // 'n'.
      out += "abtnvfr"[rune - '\a'];
    } else {
      out += rune < 0x80 ? "\\x" : "\\u00";
      out += kHex[(rune >> 4) & 15];
      out += kHex[rune & 15];
    }
    i += n;
  }
  return out;
}

}  // namespace tfplugin::net
