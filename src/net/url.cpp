/*
 * Splits a URL into decoded parts, joins a reference to a base and masks passwords in text meant
 * for errors. Parse cuts off the fragment, then ParseWithoutFragment peels scheme, query,
 * authority and path from what is left, in that order. Decoding runs through Unescape and encoding
 * through Escape, with ShouldEscape holding the rules for each part of a URL. The parsing helpers
 * return the reason for a failure, so a set optional means failure and nullopt means success. The
 * offsets of the userinfo travel beside the parts, which lets Redact cut the password from the
 * original text even when parsing stopped halfway.
 */
#include "net/url.h"

#include <cstring>

#include "base/quote.h"
#include "base/strings.h"

namespace tfplugin::net {
namespace {

// The part of a URL a text belongs to, since the bytes allowed unescaped differ by part. The query
// has no mode because it is kept as written.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that IsHex accepted: whatever is neither 0-9 nor a-f is computed as if it were
// A-F.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True when `c` must be written as %XX in `mode`. Bytes of 0x80 and up match no case and end at
// the final return, so they are escaped in every mode.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // strchr also finds the terminating NUL, so without the zero test a NUL byte would pass as a
  // host character.
  if ((mode == Mode::kHost || mode == Mode::kZone) && c != 0 &&
      std::strchr("!$&'()*+,;=:[]<>\"", c) != nullptr) {
    return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path escapes '?' because it would start the query, while '/' stays a separator. Userinfo
      // escapes what would end it or split name from password. In a host or zone, the characters
      // not let through above ('/', '?', '@') fall out of both switches and are escaped.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Why `s` cannot be decoded in `mode` (Go's texts), or nullopt with the decoded text in *out.
std::optional<std::string> Unescape(std::string_view s, Mode mode, std::string* out) {
  // The first pass checks the whole text before anything is written, so *out is untouched on
  // failure and the second pass can read two digits after each '%' without a bounds check.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // "%4" has size 2, so at i = 0 the test 2 >= 2 rejects it. substr clips at the end, so a
      // cut-off escape is quoted as it stands.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return "invalid URL escape " + base::Quote(s.substr(i, 3));
      }
      // A host may escape only non-ASCII bytes; an IPv6 zone may escape what a host may hold.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means an ASCII byte: "%41" fails here, "%C3" passes.
        return "invalid URL escape " + base::Quote(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // "%20" passes as a space, while "%2F" fails because a host may not hold '/'.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return "invalid URL escape " + base::Quote(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    // Raw bytes of 0x80 and up are let through in a host; the check covers ASCII alone.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return "invalid character " + base::Quote(s.substr(i, 1)) + " in host name";
    }
    ++i;
  }
  out->clear();
  out->reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // "%2F" gives 2 << 4 | 15 = 0x2F, a '/'. The two added below and the loop's own step skip
      // all three characters.
      out->push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return std::nullopt;
}

// '%' is itself escaped, to "%25", so the input must be decoded text: passing escaped text would
// escape it twice. "a b" becomes "a%20b".
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Tells whether `s` can stand as already escaped text. '%' is accepted without a look at its
// digits, so a caller still has to run Unescape, as EscapedPath does. For a path, a space, a '?'
// or a non-ASCII byte fails.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != 0 && std::strchr("!$&'()*+,;=:@[]%", c) != nullptr) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

// Takes the port with its colon. Both "" and ":" are valid, and the size of the number is not
// looked at.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Works on the text before decoding, hence '%' is allowed. '@' is allowed too, because the
// authority is split at its last '@' and earlier ones stay in the userinfo.
bool ValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (c == 0 || std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) return false;
  }
  return true;
}

// Checks the port, then decodes the host with brackets and port still in place; Hostname and Port
// take them apart later.
std::optional<std::string> ParseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return "invalid port " + base::Quote(colon_port) + " after host";
    }
    // A zone ("%25" and on) may escape more than the address may.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // "[fe80::1%25en0]:80" is decoded as "[fe80::1", "%25en0" and "]:80", which join to
      // "[fe80::1%en0]:80".
      std::string a, b, c;
      if (auto why = Unescape(host.substr(0, zone), Mode::kHost, &a)) return why;
      if (auto why = Unescape(host.substr(zone, close - zone), Mode::kZone, &b)) return why;
      if (auto why = Unescape(host.substr(close), Mode::kHost, &c)) return why;
      *out = a + b + c;
      return std::nullopt;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Without brackets the port is what follows the last colon, so "example.com:80a" fails on
    // ":80a".
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return "invalid port " + base::Quote(colon_port) + " after host";
    }
  }
  return Unescape(host, Mode::kHost, out);
}

// Where the userinfo of `raw` lies, as offsets into it.
struct Span {
  // `end` is exclusive. Offsets, unlike views, fit both the whole URL and its part before '#',
  // since the two start at the same character.
  std::size_t begin = 0, end = 0;
};

// The scheme as written and the rest, or why there is none (Go's getScheme).
std::optional<std::string> SplitScheme(std::string_view raw, std::string_view* scheme,
                                       std::string_view* rest) {
  *scheme = {};
  *rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" has none.
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
    }
    // Another character before the first colon, such as the '/' in "a/b:c", means there is no
    // scheme.
    return std::nullopt;
  }
  return std::nullopt;
}

// Go's parse() for a URL without its fragment. *userinfo is set when there is one.
std::optional<std::string> ParseWithoutFragment(std::string_view raw, URL* url,
                                                std::optional<Span>* userinfo) {
  for (const char c : raw) {
    // The cast keeps bytes of 0x80 and up from being negative where char is signed, which would
    // make them look like control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "net/url: invalid control character in URL";
    }
  }
  if (raw == "*") {
    url->path.assign(1, '*');
    return std::nullopt;
  }
  std::string_view scheme, rest;
  if (auto why = SplitScheme(raw, &scheme, &rest)) return why;
  url->scheme = base::AsciiLower(scheme);

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url->force_query = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // "mailto:x" ends here with opaque "x". The query is already cut off, and host and path stay
    // empty.
    if (!url->scheme.empty()) {
      url->opaque = std::string(rest);  // a rootless path
      return std::nullopt;
    }
    // "cache_object:foo/bar" would read as a relative path whose first segment holds a colon.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return "first path segment in URL cannot contain colon";
    }
  }

  // With a scheme, "///a" is an empty host followed by the path "/a". Without one, it is kept
  // whole as a path.
  if (rest.substr(0, 2) == "//" && (!url->scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' ends the userinfo: "u:p@x@h" has the userinfo "u:p@x" and the host "h".
    const std::size_t at = authority.rfind('@');
    const std::string_view info = authority.substr(0, at == std::string_view::npos ? 0 : at);
    if (at != std::string_view::npos) {
      // `info` is a view into `raw`, which makes the pointer difference an offset. It is recorded
      // before the host is parsed, so a bad host still leaves the span for redaction.
      const std::size_t begin = static_cast<std::size_t>(info.data() - raw.data());
      *userinfo = Span{begin, begin + info.size()};
    }
    const std::string_view host_part =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto why = ParseHost(host_part, &url->host)) return why;
    if (at != std::string_view::npos) {
      if (!ValidUserinfo(info)) return "net/url: invalid userinfo";
      // The split comes before decoding, so an escaped colon stays in the name: "a%3Ab:c" gives
      // "a:b" and "c". Later colons belong to the password, and "u:" gives an empty password
      // rather than none.
      const std::size_t colon = info.find(':');
      std::string user;
      if (auto why = Unescape(info.substr(0, colon), Mode::kUserPassword, &user)) return why;
      url->username = std::move(user);
      if (colon != std::string_view::npos) {
        std::string password;
        if (auto why = Unescape(info.substr(colon + 1), Mode::kUserPassword, &password)) {
          return why;
        }
        url->password = std::move(password);
      }
    }
  }
  if (auto why = Unescape(rest, Mode::kPath, &url->path)) return why;
  // "/a%2Fb" decodes to "/a/b", which would escape to "/a/b", so the written form must be kept.
  // "/a%20b" escapes back to itself and leaves raw_path empty.
  if (Escape(url->path, Mode::kPath) != rest) url->raw_path = std::string(rest);
  return std::nullopt;
}

// Go's parse with the fragment; *quoted is the part of `raw` an error quotes.
std::optional<std::string> Parse(std::string_view raw, URL* url, std::optional<Span>* userinfo,
                                 std::string_view* quoted) {
  // The first '#' is cut before all else, so a '?' or '@' behind it belongs to the fragment.
  const std::size_t hash = raw.find('#');
  const std::string_view without = raw.substr(0, hash);
  *quoted = without;
  if (auto why = ParseWithoutFragment(without, url, userinfo)) return why;
  // A failure from here on lies in the fragment, so the quoted text widens to the whole URL.
  if (hash != std::string_view::npos) {
    *quoted = raw;
    if (auto why = Unescape(raw.substr(hash + 1), Mode::kFragment, &url->fragment)) return why;
  }
  return std::nullopt;
}

std::string Redact(std::string_view raw, const std::optional<Span>& userinfo) {
  if (!userinfo) return std::string(raw);
  const std::string_view info = raw.substr(userinfo->begin, userinfo->end - userinfo->begin);
  const std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, userinfo->begin + colon + 1));
  out += "xxxxx";
  out += raw.substr(userinfo->end);
  return out;
}

// The userinfo of a URL that did not parse (or has no host), as far as it can be told: what
// precedes the last '@' after "scheme://" (or from the start, for "user:password@host" written
// without a scheme), unless its user name holds a '/', '?' or '#'.
std::optional<Span> GuessUserinfo(std::string_view raw) {
  std::string_view scheme, rest;
  std::size_t begin = 0;
  if (!SplitScheme(raw, &scheme, &rest) && rest.substr(0, 2) == "//") {
    begin = static_cast<std::size_t>(rest.data() - raw.data()) + 2;
  }
  // Searches the whole text, so an '@' in a query or fragment can widen the span.
  const std::size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  const std::string_view info = raw.substr(begin, at - begin);
  if (info.substr(0, info.find(':')).find_first_of("/?#") != std::string_view::npos) {
    return std::nullopt;
  }
  return Span{begin, at};
}

// Joins two escaped paths and removes dot segments. An empty `ref` takes `base` whole, a relative
// one replaces what follows the last '/' of `base`, and an absolute one stands alone.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const std::size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // The leading '/' of the input yields an empty first segment, so the result builds up with two
  // slashes and the last step drops one. "/a/b/c" with "../d" becomes "/a/b/../d", grows to
  // "//a/b", shrinks to "//a" and ends as "/a/d".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    const std::size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::size_t last = dst.rfind('/');
      // There is nothing left to go up to, so ".." stays at the root. Setting `first` keeps the
      // next segment from adding a second slash.
      if (last == 0) {
        dst = "/";
        first = true;
      } else {
        dst.resize(last);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // `elem` still holds the last segment. A final dot segment names a directory, so "/a/b/." ends
  // as "/a/b/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Sets both path fields together, so raw_path is filled just when the default escaping would
// differ from `escaped`.
void SetPath(URL* url, const std::string& escaped) {
  std::string path;
  if (Unescape(escaped, Mode::kPath, &path)) return;  // `escaped` is valid by construction
  url->path = std::move(path);
  url->raw_path = Escape(url->path, Mode::kPath) == escaped ? "" : escaped;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    // "[::1]:80" has its ']' at 4, so three characters from 1 on give "::1". A missing ']' takes
    // all that follows the '['.
    const std::size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  const std::size_t colon = h.find(':');
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    // Skips the bracketed address, whose own colons would otherwise be taken for the start of the
    // port.
    h = h.substr(close + 1);
  }
  const std::size_t colon = h.find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  // The fields are public, so raw_path may no longer match `path`. It is used if it still decodes
  // to `path`; otherwise the path is escaped afresh.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    std::string decoded;
    if (!Unescape(raw_path, Mode::kPath, &decoded) && decoded == path) return raw_path;
  }
  // Escape would turn the '*' into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    // ParseURL leaves no leading slash in opaque, so this applies to a URL whose opaque was filled
    // in by other code.
    if (result.empty()) result.push_back('/');
  } else if (result.rfind("//", 0) == 0) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

base::Result<URL> ParseURL(std::string_view raw) {
  URL url;
  std::optional<Span> userinfo;
  std::string_view quoted;
  if (auto why = Parse(raw, &url, &userinfo, &quoted)) {
    // Parsing may have failed before it reached the userinfo, and the error must not show a
    // password even then.
    if (!userinfo) userinfo = GuessUserinfo(quoted);
    return base::Error(base::ErrorKind::kInvalidRequest,
                       "parse " + base::Quote(Redact(quoted, userinfo)) + ": " + *why);
  }
  return url;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  // A reference with its own scheme or authority takes at most the scheme from `base`. Its path
  // still goes through ResolvePath to lose dot segments: "//h/a/../b" gets "/b".
  if (!ref.scheme.empty() || !ref.host.empty() || ref.username) {
    SetPath(&url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.username.reset();
    url.password.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  // "#f" against "/a?x=1" keeps the query, while a bare "?" drops it through force_query. The
  // base's fragment is inherited only together with its query.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = base.raw_query;
    if (ref.fragment.empty()) url.fragment = base.fragment;
  }
  if (ref.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    url.username.reset();
    url.password.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  url.host = base.host;
  url.username = base.username;
  url.password = base.password;
  // Resolving the escaped forms keeps a "%2F" inside its segment; in decoded text it would count
  // as a separator.
  SetPath(&url, ResolvePath(base.EscapedPath(), ref.EscapedPath()));
  return url;
}

std::string RedactPassword(std::string_view raw) {
  URL url;
  std::optional<Span> userinfo;
  std::string_view quoted;
  const bool failed = Parse(raw, &url, &userinfo, &quoted).has_value();
  // A parse can succeed and still miss the userinfo: "u:p@h" reads as scheme "u" with opaque
  // "p@h". The empty host leads to the guess, which gives "u:xxxxx@h".
  if (!userinfo && (failed || url.host.empty())) userinfo = GuessUserinfo(raw);
  return Redact(raw, userinfo);
}

}  // namespace tfplugin::net
