#include "net/http_wire.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/base64.h"
#include "base/quote.h"

namespace tfplugin::net::internal {

Step Broken(std::string_view why) { return Failed(std::string(kBroken) + std::string(why)); }

namespace {

// The head of an answer (status line and headers) may be at most this long.
constexpr std::size_t kMaxHeadBytes = 1 << 20;

// One line of c.in up to its LF (dropped; a CR before it is kept), reading more as needed. A line
// longer than `limit` fails with `too_long`; the connection's end fails with "EOF" when nothing
// of the line had come, else "unexpected EOF", or with `unended_ok` yields what came as a line
// (as Go reads the lines of a head; the next read then meets the end).
Step ReadRawLine(Conn& c, const Waiter& w, std::size_t limit, std::string_view too_long,
                 std::string* line, bool unended_ok = false) {
  std::size_t searched = 0;
  while (true) {
    const std::size_t nl = c.in.find('\n', searched);
    if (nl != std::string::npos && nl <= limit) {
      line->assign(c.in, 0, nl);
      c.in.erase(0, nl + 1);
      return {};
    }
    if (nl != std::string::npos || c.in.size() > limit) return Failed(std::string(too_long));
    searched = c.in.size();
    bool eof = false;
    if (Step s = ReadSome(c, w, &eof); !s.ok()) return s;
    if (eof && unended_ok && !c.in.empty()) {
      *line = std::move(c.in);
      c.in.clear();
      return {};
    }
    if (eof) return Failed(c.in.empty() ? "EOF" : "unexpected EOF");
  }
}

void DropCR(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenByte(unsigned char c) {
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// HTAB, SP, visible ASCII and any byte of 0x80 and above.
bool IsValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Go's %q of a list of strings: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (const std::string& v : values) {
    if (out.size() > 1) out += ' ';
    out += base::Quote(v);
  }
  return out + "]";
}

// Go's ParseHTTPVersion.
bool ParseVersion(std::string_view v, int* major, int* minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || v[5] < '0' || v[5] > '9' ||
      v[7] < '0' || v[7] > '9') {
    return false;
  }
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return true;
}

// Header fields (Go's textproto rules): a name that is a token right before its colon, a value of
// visible characters, spaces and tabs; obsolete folded lines joined with a space. `headers` may be
// null (fields read and dropped).
Step ParseFields(const std::vector<std::string>& lines, Headers* headers) {
  if (!lines.empty() && !lines[0].empty() && (lines[0][0] == ' ' || lines[0][0] == '\t')) {
    return Failed("malformed MIME header initial line: " + EscapeControlCharacters(lines[0]));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(':') == std::string::npos) {
      return Failed("malformed MIME header: missing colon: " + base::Quote(lines[i]));
    }
    std::string kv(TrimSpaceTab(lines[i]));
    while (i + 1 < lines.size() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t')) {
      kv += ' ';
      kv += TrimSpaceTab(lines[++i]);
    }
    const std::size_t colon = kv.find(':');
    const std::string_view name = std::string_view(kv).substr(0, colon);
    const std::string_view value = std::string_view(kv).substr(colon + 1);
    const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
      return IsTokenByte(static_cast<unsigned char>(ch));
    }) && std::all_of(value.begin(), value.end(), [](char ch) {
      return IsValueByte(static_cast<unsigned char>(ch));
    });
    if (!ok) return Failed("malformed MIME header line: " + EscapeControlCharacters(kv));
    if (headers != nullptr)
      headers->emplace_back(std::string(name), std::string(TrimSpaceTab(value)));
  }
  return {};
}

}  // namespace

Step ReadHead(Conn& c, const Waiter& w, bool first, Head* head) {
  const std::string too_long = "net/http: server response headers exceeded " +
                               std::to_string(kMaxHeadBytes) + " bytes; aborted";
  // A failure before any byte of the answer keeps its own text ("EOF", "read: ..."); once the
  // answer has begun, it says the answer broke off.
  auto broken = [&](Step s) {
    if (s.fail != Fail::kTransport || (first && !c.received)) return s;
    return Broken(s.why == "EOF" ? "unexpected EOF" : s.why);
  };
  std::string line;
  if (Step s = ReadRawLine(c, w, kMaxHeadBytes, too_long, &line, true); !s.ok()) return broken(s);
  DropCR(&line);

  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return Broken("malformed HTTP response " + base::Quote(line));
  const std::string_view version = std::string_view(line).substr(0, space);
  std::string_view status = std::string_view(line).substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  const std::string_view code = status.substr(0, status.find(' '));
  // Go takes any three characters Atoi reads; a status must be three digits from 100 here.
  if (code.size() != 3 || code[0] < '1' || code[0] > '9' || !std::isdigit(code[1] & 0xff) ||
      !std::isdigit(code[2] & 0xff)) {
    return Broken("malformed HTTP status code " + base::Quote(code));
  }
  if (!ParseVersion(version, &head->major, &head->minor)) {
    return Broken("malformed HTTP version " + base::Quote(version));
  }
  head->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head->reason = std::string(status.size() > 4 ? status.substr(4) : std::string_view());

  std::size_t used = line.size() + 1;
  std::vector<std::string> lines;
  while (true) {
    std::string field;
    if (Step s = ReadRawLine(c, w, kMaxHeadBytes - std::min(used, kMaxHeadBytes), too_long, &field,
                             true);
        !s.ok()) {
      if (s.why == "EOF") s.why = "unexpected EOF";
      return broken(s);
    }
    used += field.size() + 1;
    DropCR(&field);
    if (field.empty()) break;
    // A line is judged as it comes, so that one cut short by the end says what was wrong with it.
    const bool folded = field[0] == ' ' || field[0] == '\t';
    if ((lines.empty() || !folded) && (folded || field.find(':') == std::string::npos)) {
      return Broken(ParseFields({field}, nullptr).why);
    }
    lines.push_back(std::move(field));
  }
  head->headers.clear();
  if (Step s = ParseFields(lines, &head->headers); !s.ok()) return Broken(s.why);
  return {};
}

Step FramingOf(const Head& head, bool head_request, Framing* f) {
  bool chunked = false;
  const std::vector<std::string> te = head.All("transfer-encoding");
  if (!te.empty() && head.AtLeast11()) {
    if (te.size() > 1) return Broken("too many transfer encodings: " + QuoteList(te));
    if (!base::EqualsIgnoreCase(te[0], "chunked")) {
      return Broken("unsupported transfer encoding: " + base::Quote(te[0]));
    }
    chunked = true;  // any Content-Length is ignored
  }
  const std::vector<std::string> lengths =
      chunked ? std::vector<std::string>() : head.All("content-length");
  for (const std::string& l : lengths) {
    if (l != lengths[0]) {
      return Broken("http: message cannot contain multiple Content-Length headers; got " +
                    QuoteList(lengths));
    }
  }
  if (head_request || (head.status >= 100 && head.status < 200) || head.status == 204 ||
      head.status == 304) {
    f->kind = Framing::kNone;
    return {};
  }
  if (chunked) {
    f->kind = Framing::kChunked;
    return {};
  }
  if (lengths.empty()) {
    f->kind = Framing::kToClose;
    return {};
  }
  const std::string& l = lengths[0];
  if (l.empty()) return Broken("invalid empty Content-Length " + base::Quote(l));
  unsigned long long n = 0;
  for (const char ch : l) {
    if (ch < '0' || ch > '9' ||
        n > (static_cast<unsigned long long>(INT64_MAX) - (ch - '0')) / 10) {
      return Broken("bad Content-Length " + base::Quote(l));
    }
    n = n * 10 + static_cast<unsigned long long>(ch - '0');
  }
  f->kind = n == 0 ? Framing::kNone : Framing::kLength;
  f->length = n;
  return {};
}

namespace {

// Moves the next `size` bytes of the connection to the body. Stops early, with *capped, once the
// body holds `max` bytes; a connection that ends first fails with "unexpected EOF".
Step TakeExactly(Conn& c, const Waiter& w, unsigned long long size, std::size_t max,
                 std::string* body, bool* capped) {
  while (size > 0) {
    if (body->size() >= max) {
      *capped = true;
      return {};
    }
    if (c.in.empty()) {
      bool eof = false;
      if (Step s = ReadSome(c, w, &eof); !s.ok()) return s;
      if (eof) return Failed("unexpected EOF");
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<unsigned long long>({size, c.in.size(), max - body->size()}));
    body->append(c.in, 0, n);
    c.in.erase(0, n);
    size -= n;
  }
  return {};
}

// A chunk-size line: it must end in CR LF, hold no other CR, and stay under 4096 bytes.
Step ReadChunkLine(Conn& c, const Waiter& w, std::string* line) {
  constexpr std::size_t kMaxLine = 4096;
  if (Step s = ReadRawLine(c, w, kMaxLine, "header line too long", line); !s.ok()) {
    if (s.why == "EOF") s.why = "unexpected EOF";
    return s;
  }
  const std::size_t cr = line->find('\r');
  if (cr == std::string::npos) return Failed("chunked line ends with bare LF");
  if (cr != line->size() - 1) return Failed("invalid CR in chunked line");
  line->pop_back();
  if (line->size() >= kMaxLine) return Failed("header line too long");
  return {};
}

// Go's chunk-size reading: hexadecimal digits only, at most 16 of them.
Step ChunkSize(std::string_view line, unsigned long long* size) {
  while (!line.empty() && std::strchr(" \t\r\n", line.back()) != nullptr) line.remove_suffix(1);
  line = line.substr(0, line.find(';'));  // extensions are dropped
  if (line.empty()) return Failed("empty hex number for chunk length");
  unsigned long long n = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    unsigned d = 0;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return Failed("invalid byte in chunk length");
    }
    if (i == 16) return Failed("http chunk length too large");
    n = n << 4 | d;
  }
  *size = n;
  return {};
}

// The trailer after the last chunk, up to its blank line; its fields are read and dropped.
Step SkipTrailer(Conn& c, const Waiter& w) {
  constexpr std::size_t kMaxTrailer = 4096;
  constexpr std::string_view kLong = "http: suspiciously long trailer after chunked body";
  std::size_t used = 0;
  std::vector<std::string> lines;
  while (true) {
    std::string line;
    if (Step s = ReadRawLine(c, w, kMaxTrailer - std::min(used, kMaxTrailer), kLong, &line);
        !s.ok()) {
      // A trailer never ended: Go tells a bare end from one after a line had begun.
      if (s.why == "EOF" || s.why == "unexpected EOF") {
        s.why =
            used + c.in.size() < 2 ? "http: unexpected EOF reading trailer" : std::string(kLong);
      }
      return s;
    }
    used += line.size() + 1;
    DropCR(&line);
    if (line.empty()) break;
    lines.push_back(std::move(line));
  }
  Headers dropped;
  return ParseFields(lines, &dropped);
}

}  // namespace

Step ReadBody(Conn& c, const Waiter& w, const Framing& f, std::size_t max, std::string* body,
              bool* capped) {
  *capped = false;
  switch (f.kind) {
    case Framing::kNone:
      return {};
    case Framing::kLength:
      return TakeExactly(c, w, f.length, max, body, capped);
    case Framing::kChunked: {
      // Framing bytes beyond 16 per chunk and twice its data count against a sender that would
      // make us read much to get little.
      unsigned long long excess = 0;
      while (true) {
        std::string line;
        if (Step s = ReadChunkLine(c, w, &line); !s.ok()) return s;
        excess += line.size() + 2;
        unsigned long long size = 0;
        if (Step s = ChunkSize(line, &size); !s.ok()) return s;
        const unsigned long long allowance =
            size > (ULLONG_MAX - 16) / 2 ? ULLONG_MAX : 16 + 2 * size;
        excess = excess > allowance ? excess - allowance : 0;
        if (excess > 16 * 1024) return Failed("chunked encoding contains too much non-data");
        if (size == 0) return SkipTrailer(c, w);
        if (Step s = TakeExactly(c, w, size, max, body, capped); !s.ok() || *capped) return s;
        while (c.in.size() < 2) {
          bool eof = false;
          if (Step s = ReadSome(c, w, &eof); !s.ok()) return s;
          if (eof) return Failed("unexpected EOF");
        }
        if (c.in.compare(0, 2, "\r\n") != 0) return Failed("malformed chunked encoding");
        c.in.erase(0, 2);
      }
    }
    case Framing::kToClose:
      while (true) {
        const std::size_t n = std::min(c.in.size(), max - body->size());
        body->append(c.in, 0, n);
        c.in.erase(0, n);
        if (body->size() >= max) {
          *capped = true;
          return {};
        }
        bool eof = false;
        if (Step s = ReadSome(c, w, &eof); !s.ok() || eof) return s;
      }
  }
  return {};
}

namespace {

// The request target: the URL's path and query. Bytes a request line cannot carry raw (spaces,
// controls, non-ASCII in the query) are percent-escaped.
std::string RequestTarget(const URL& url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string uri = url.RequestURI();
  std::string out;
  out.reserve(uri.size());
  for (const char ch : uri) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u >= 0x7f) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string RequestBytes(const Outgoing& o, const URL* proxy) {
  const bool absolute = proxy != nullptr && o.target.scheme == "http";
  std::string out = o.method + " ";
  if (absolute) out += o.target.scheme + "://" + o.url->host;
  out += RequestTarget(*o.url);
  out += " HTTP/1.1\r\n";
  bool has_host = false;
  std::string lines;
  for (const auto& [name, value] : *o.headers) {
    const std::string lname = base::AsciiLower(name);
    if (lname == "authorization" && !o.keep_authorization) continue;
    if (lname == "content-type" && !o.body->has_value()) continue;
    if (lname == "content-length" || lname == "transfer-encoding") continue;
    if (lname == "host") has_host = true;
    lines += name + ": " + value + "\r\n";
  }
  if (!has_host) out += "Host: " + o.url->host + "\r\n";
  out += lines;
  if (absolute) out += ProxyAuthorization(*proxy);
  if (o.body->has_value() || o.method == "POST" || o.method == "PUT" || o.method == "PATCH") {
    out +=
        "Content-Length: " + std::to_string(o.body->has_value() ? (*o.body)->size() : 0) + "\r\n";
  }
  out += "\r\n";
  if (o.body->has_value()) out += **o.body;
  return out;
}
std::string ProxyAuthorization(const URL& proxy) {
  if (!proxy.username) return "";
  return "Proxy-Authorization: Basic " +
         base::EncodeBase64(*proxy.username + ":" + proxy.password.value_or("")) + "\r\n";
}

}  // namespace tfplugin::net::internal
