// LookupHost: the hosts file, then DNS through c-ares, one channel per server so that the order of
// servers, attempts and time-outs is Go's (c-ares would double the time-out at every round and
// report a server failure as a refused connection).
#include "net/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <net/if.h>
#include <netdb.h>  // struct hostent, which c-ares fills; nothing of the name service is called
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "base/strings.h"
#include "net/stop_fd.h"

namespace tfplugin::net {

using base::Error;
using base::ErrorKind;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace resolve_internal {
namespace {

// The fields of a line, between spaces and tabs (and a CR, as Go's getFields); any other byte,
// NUL included, belongs to a field.
std::vector<std::string_view> Fields(std::string_view line) {
  // Not strchr: it finds a NUL too, in the terminator.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string Rooted(std::string_view name) {
  std::string s(name);
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

// The leading decimal digits of `s` as a number (0 without any), capped where Go caps it.
int LeadingNumber(std::string_view s) {
  constexpr int kBig = 0xFFFFFF;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n >= kBig) return kBig;
  }
  return n;
}

// RFC 7686: .onion names are never asked of DNS.
bool AvoidDns(std::string_view name) {
  if (name.empty()) return true;
  if (name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kOnion = ".onion";
  return name.size() >= kOnion.size() &&
         base::AsciiLower(std::string(name.substr(name.size() - kOnion.size()))) == kOnion;
}

}  // namespace

std::optional<SocketAddress> ParseIPLiteral(std::string_view text, std::uint16_t port) {
  // inet_pton and if_nametoindex stop at a NUL: "127.0.0.1\0junk" must not read as 127.0.0.1.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  SocketAddress e;
  const std::string s(text);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.address);
  if (::inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    e.length = sizeof(sockaddr_in);
    return e;
  }
  const std::size_t percent = s.find('%');
  const std::string address = s.substr(0, percent);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.address);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
  if (percent != std::string::npos) {
    const std::string zone = s.substr(percent + 1);
    if (zone.empty()) return std::nullopt;
    unsigned index = ::if_nametoindex(zone.c_str());
    if (index == 0 && zone.find_first_not_of("0123456789") == std::string::npos) {
      index = static_cast<unsigned>(LeadingNumber(zone));
    }
    v6->sin6_scope_id = index;
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  e.length = sizeof(sockaddr_in6);
  return e;
}

DnsConfig ParseResolvConf(std::string_view text, std::string_view hostname) {
  DnsConfig c;
  for (std::string_view line : Lines(text)) {
    if (!line.empty() && (line[0] == ';' || line[0] == '#')) continue;
    const std::vector<std::string_view> f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "nameserver") {
      // Only addresses: a name would need DNS to be found.
      if (f.size() > 1 && c.servers.size() < 3 && ParseIPLiteral(f[1], 53)) {
        c.servers.emplace_back(f[1]);
      }
    } else if (f[0] == "domain") {
      if (f.size() > 1) c.search = {Rooted(f[1])};
    } else if (f[0] == "search") {
      c.search.clear();
      for (std::size_t i = 1; i < f.size(); ++i) {
        std::string name = Rooted(f[i]);
        if (name != ".") c.search.push_back(std::move(name));
      }
    } else if (f[0] == "options") {
      for (std::size_t i = 1; i < f.size(); ++i) {
        const std::string_view o = f[i];
        if (o.starts_with("ndots:")) {
          c.ndots = std::min(LeadingNumber(o.substr(6)), 15);
        } else if (o.starts_with("timeout:")) {
          c.timeout_seconds = std::max(LeadingNumber(o.substr(8)), 1);
        } else if (o.starts_with("attempts:")) {
          c.attempts = std::max(LeadingNumber(o.substr(9)), 1);
        } else if (o == "rotate") {
          c.rotate = true;
        } else if (o == "single-request" || o == "single-request-reopen") {
          c.single_request = true;
        } else if (o == "use-vc" || o == "usevc" || o == "tcp") {
          c.use_tcp = true;
        }
      }
    }
  }
  if (c.servers.empty()) c.servers = {"127.0.0.1", "::1"};
  if (c.search.empty()) {
    const std::size_t dot = hostname.find('.');
    if (dot != std::string_view::npos && dot + 1 < hostname.size()) {
      c.search = {Rooted(hostname.substr(dot + 1))};
    }
  }
  return c;
}

std::vector<std::string> NameList(const DnsConfig& config, std::string_view name) {
  const std::size_t l = name.size();
  const bool rooted = l > 0 && name.back() == '.';
  if (l > 254 || (l == 254 && !rooted)) return {};
  if (rooted) {
    if (AvoidDns(name)) return {};
    return {std::string(name)};
  }
  const bool has_ndots =
      static_cast<int>(std::count(name.begin(), name.end(), '.')) >= config.ndots;
  const std::string base = std::string(name) + ".";
  std::vector<std::string> names;
  if (has_ndots && !AvoidDns(base)) names.push_back(base);
  for (const std::string& suffix : config.search) {
    std::string fqdn = base + suffix;
    if (!AvoidDns(fqdn) && fqdn.size() <= 254) names.push_back(std::move(fqdn));
  }
  if (!has_ndots && !AvoidDns(base)) names.push_back(base);
  return names;
}

bool IsDomainName(std::string_view s) {
  if (s == ".") return true;
  const std::size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
  char last = '.';
  bool non_numeric = false;
  int label = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
      non_numeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && label <= 63 && non_numeric;
}

HostsTable ParseHosts(std::string_view text) {
  HostsTable table;
  for (std::string_view line : Lines(text)) {
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2 || !ParseIPLiteral(f[0], 0)) continue;
    std::vector<std::string> keys;  // a name twice on one line is one entry
    for (std::size_t i = 1; i < f.size(); ++i) {
      std::string key = Rooted(base::AsciiLower(std::string(f[i])));
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      table.by_name[key].emplace_back(f[0]);
      keys.push_back(std::move(key));
    }
  }
  return table;
}

std::vector<std::string> HostsLookup(const HostsTable& table, std::string_view name) {
  auto it = table.by_name.find(Rooted(base::AsciiLower(std::string(name))));
  return it == table.by_name.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> HostsLookup(std::string_view text, std::string_view name) {
  return HostsLookup(ParseHosts(text), name);
}

namespace {

// Go's limits for a name in a message: 255 bytes as sent (its text with the dots, 254 at most), at
// most 10 compression pointers, no dot inside a label.
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kMaxPointers = 10;

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Reads the name at *off, moving *off past it (past its first pointer, if any). False for a name
// that breaks Go's rules or leaves the message.
bool SkipName(const unsigned char* m, std::size_t n, std::size_t* off) {
  std::size_t at = *off;
  std::size_t bytes = 1;  // the root's zero
  int pointers = 0;
  bool jumped = false;
  while (true) {
    if (at >= n) return false;
    const unsigned c = m[at++];
    if (c == 0) break;
    if ((c & 0xC0) == 0xC0) {
      if (at >= n || ++pointers > kMaxPointers) return false;
      const std::size_t target = (c & 0x3F) << 8 | m[at++];
      if (!jumped) *off = at;
      jumped = true;
      at = target;
      continue;
    }
    if ((c & 0xC0) != 0) return false;  // 0x40 and 0x80 are reserved
    if (at + c > n) return false;
    if (std::memchr(m + at, '.', c) != nullptr) return false;
    bytes += 1 + c;
    if (bytes > kMaxNameBytes) return false;
    at += c;
  }
  if (!jumped) *off = at;
  return true;
}

// One resource record's header; `data` is where its data begins.
struct Record {
  int type = 0;
  std::size_t data = 0;
  std::size_t length = 0;
};

bool ReadRecord(const unsigned char* m, std::size_t n, std::size_t* off, Record* r) {
  if (!SkipName(m, n, off) || *off + 10 > n) return false;
  r->type = U16(m + *off);
  r->length = U16(m + *off + 8);
  r->data = *off + 10;
  if (r->data + r->length > n) return false;
  *off = r->data + r->length;
  return true;
}

constexpr int kTypeA = 1;
constexpr int kTypeCname = 5;
constexpr int kTypeAaaa = 28;

// A CNAME's data is one name that fills it.
bool CnameFits(const unsigned char* m, std::size_t n, const Record& r) {
  std::size_t at = r.data;
  return SkipName(m, n, &at) && at == r.data + r.length;
}

}  // namespace

DnsReply ReadDnsReply(int type, const unsigned char* m, std::size_t n) {
  static constexpr char kUnmarshal[] = "cannot unmarshal DNS message";
  if (m == nullptr || n < 12) return {false, {}, kUnmarshal};
  const bool authoritative = (m[2] & 0x04) != 0;
  const bool recursion_available = (m[3] & 0x80) != 0;
  const int rcode = m[3] & 0x0F;
  const int questions = U16(m + 4), answers = U16(m + 6);
  if (rcode == 3) return {true, {}, "no such host"};
  std::size_t off = 12;
  for (int i = 0; i < questions; ++i) {
    if (!SkipName(m, n, &off) || off + 4 > n) return {false, {}, kUnmarshal};
    off += 4;
  }
  if (rcode == 0 && answers == 0 && !authoritative && !recursion_available) {
    return {false, {}, "lame referral"};
  }
  if (rcode != 0) return {false, {}, "server misbehaving"};
  // Up to the first record of the type asked for, a record that cannot be read is the server's
  // fault (the next is asked); a CNAME whose target is no name counts as one.
  Record r;
  int i = 0;
  for (; i < answers; ++i) {
    if (!ReadRecord(m, n, &off, &r)) return {false, {}, kUnmarshal};
    if (r.type == kTypeCname && !CnameFits(m, n, r)) return {false, {}, kUnmarshal};
    if (r.type == type) break;
  }
  if (i == answers) return {true, {}, "no such host"};
  // From there every address counts, until a record that cannot be read ends the answer.
  DnsReply reply{true, {}, ""};
  for (bool first = true; i < answers; ++i, first = false) {
    if (!first && !ReadRecord(m, n, &off, &r)) {
      reply.error = kUnmarshal;
      break;
    }
    SocketAddress e;
    if (r.type == kTypeA) {
      if (r.length != 4) {
        reply.error = kUnmarshal;
        break;
      }
      auto* v4 = reinterpret_cast<sockaddr_in*>(&e.address);
      v4->sin_family = AF_INET;
      std::memcpy(&v4->sin_addr, m + r.data, 4);
      e.length = sizeof(sockaddr_in);
      reply.found.push_back(e);
    } else if (r.type == kTypeAaaa) {
      if (r.length != 16) {
        reply.error = kUnmarshal;
        break;
      }
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.address);
      v6->sin6_family = AF_INET6;
      std::memcpy(&v6->sin6_addr, m + r.data, 16);
      e.length = sizeof(sockaddr_in6);
      reply.found.push_back(e);
    } else if (r.type == kTypeCname && !CnameFits(m, n, r)) {
      reply.error = kUnmarshal;
      break;
    }
  }
  if (!reply.found.empty()) reply.error.clear();
  if (reply.found.empty() && reply.error.empty()) reply.error = "no such host";
  return reply;
}

namespace {

// An address as IPv6, an IPv4 one mapped (::ffff:a.b.c.d).
in6_addr As16(const SocketAddress& e) {
  in6_addr a{};
  if (e.address.ss_family == AF_INET6) {
    return reinterpret_cast<const sockaddr_in6*>(&e.address)->sin6_addr;
  }
  a.s6_addr[10] = a.s6_addr[11] = 0xff;
  std::memcpy(&a.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(&e.address)->sin_addr, 4);
  return a;
}

bool PrefixMatches(const in6_addr& a, const std::uint8_t (&prefix)[16], int bits) {
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a.s6_addr[i / 8] & mask) != (prefix[i / 8] & mask)) return false;
  }
  return true;
}

struct Policy {
  std::uint8_t prefix[16];
  int bits;
  int precedence;
  int label;
};

// RFC 6724's default policy table, longest prefixes first.
constexpr Policy kPolicies[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50, 0},       // ::1
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, 96, 35, 4},  // ::ffff:0:0/96
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96, 1, 3},         // ::/96
    {{0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32, 5, 5},   // 2001::/32
    {{0x20, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16, 30, 2},  // 2002::/16
    {{0x3f, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16, 1, 12},  // 3ffe::/16
    {{0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 1, 11},  // fec0::/10
    {{0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7, 3, 13},      // fc00::/7
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 40, 1},         // ::/0
};

const Policy& PolicyOf(const in6_addr& a) {
  for (const Policy& p : kPolicies) {
    if (PrefixMatches(a, p.prefix, p.bits)) return p;
  }
  return kPolicies[std::size(kPolicies) - 1];
}

constexpr int kScopeLinkLocal = 0x2;
constexpr int kScopeSiteLocal = 0x5;
constexpr int kScopeGlobal = 0xe;

int ScopeOf(const in6_addr& a) {
  const std::uint8_t* b = a.s6_addr;
  const bool v4 = IN6_IS_ADDR_V4MAPPED(&a);
  if (v4) {
    if (b[12] == 127 || (b[12] == 169 && b[13] == 254)) return kScopeLinkLocal;
    return kScopeGlobal;
  }
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return kScopeLinkLocal;
  if (b[0] == 0xff) return b[1] & 0xf;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return kScopeSiteLocal;
  return kScopeGlobal;
}

// Common leading bits of two IPv6 addresses, within their first 64.
int CommonPrefix(const in6_addr& a, const in6_addr& b) {
  int n = 0;
  for (int i = 0; i < 64; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a.s6_addr[i / 8] & mask) != (b.s6_addr[i / 8] & mask)) break;
    ++n;
  }
  return n;
}

}  // namespace

void SortByRfc6724(std::vector<SocketAddress>& destinations,
                   const std::vector<std::optional<SocketAddress>>& sources) {
  struct Item {
    SocketAddress dst;
    std::optional<in6_addr> src;
    in6_addr d;
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    Item it{destinations[i], std::nullopt, As16(destinations[i])};
    if (i < sources.size() && sources[i]) it.src = As16(*sources[i]);
    items.push_back(it);
  }
  auto before = [](const Item& a, const Item& b) {
    if (a.src.has_value() != b.src.has_value()) return a.src.has_value();  // rule 1
    if (!a.src) return false;
    const int scope_da = ScopeOf(a.d), scope_db = ScopeOf(b.d);
    const bool match_a = scope_da == ScopeOf(*a.src), match_b = scope_db == ScopeOf(*b.src);
    if (match_a != match_b) return match_a;  // rule 2
    const Policy &pa = PolicyOf(a.d), &pb = PolicyOf(b.d);
    const bool label_a = PolicyOf(*a.src).label == pa.label;
    const bool label_b = PolicyOf(*b.src).label == pb.label;
    if (label_a != label_b) return label_a;                                    // rule 5
    if (pa.precedence != pb.precedence) return pa.precedence > pb.precedence;  // rule 6
    if (scope_da != scope_db) return scope_da < scope_db;                      // rule 8
    const bool v6_a = !IN6_IS_ADDR_V4MAPPED(&a.d), v6_b = !IN6_IS_ADDR_V4MAPPED(&b.d);
    if (v6_a && v6_b) {  // rule 9, which Go applies to IPv6 only
      const int ca = CommonPrefix(*a.src, a.d), cb = CommonPrefix(*b.src, b.d);
      if (ca != cb) return ca > cb;
    }
    return false;
  };
  std::stable_sort(items.begin(), items.end(), before);
  for (std::size_t i = 0; i < items.size(); ++i) destinations[i] = items[i].dst;
}

}  // namespace resolve_internal

namespace {

using namespace resolve_internal;

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The source address the kernel would pick for each destination (a UDP socket connected to it
// sends nothing); nullopt where there is no route.
std::vector<std::optional<SocketAddress>> SourcesFor(
    const std::vector<SocketAddress>& destinations) {
  std::vector<std::optional<SocketAddress>> out;
  for (const SocketAddress& d : destinations) {
    std::optional<SocketAddress> source;
    const int fd = ::socket(d.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&d.address), d.length) == 0) {
        SocketAddress s;
        s.length = sizeof s.address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s.address), &s.length) == 0) {
          source = s;
        }
      }
      ::close(fd);
    }
    out.push_back(source);
  }
  return out;
}

void SortForDialing(std::vector<SocketAddress>& endpoints) {
  if (endpoints.size() > 1) SortByRfc6724(endpoints, SourcesFor(endpoints));
}

// c-ares asks nothing of the process but memory; on Linux its library set-up does nothing. Its
// query ids come from a key read from /dev/urandom, or from rand() where that file is missing (a
// root holding nothing but the executable): rand() is then seeded from the kernel, so that the ids
// are not the same in every process.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ares_library_init(ARES_LIB_INIT_ALL);
    unsigned seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
      std::srand(seed);
    }
  });
}

// Go's "cannot marshal DNS message": a name c-ares cannot put in a question (a label over 63
// bytes, a NUL byte, which its C strings cannot carry).
constexpr const char* kCannotMarshal = "cannot marshal DNS message";

class DnsLookup;

// What one channel (one server) is: its address as Go writes it, and the local address of its
// latest socket, for the error of an exchange that failed.
struct Server {
  DnsLookup* lookup = nullptr;
  ares_channel channel = nullptr;
  std::string address;  // "127.0.0.1:53", "[::1]:53"
  std::string local;    // "127.0.0.1:41234"; empty until a socket was made
  bool local_tcp = false;
};

// One question (a name and a record type) on its way through the servers: each attempt asks every
// server in turn, until one gives an answer that settles it.
struct Question {
  DnsLookup* lookup = nullptr;
  std::string name;
  int type = 0;  // ns_t_a or ns_t_aaaa
  int tried = 0;
  int first_server = 0;
  std::size_t server = 0;  // asked last
  bool asked = false;
  bool pending = false;  // sent, its callback not run yet
  bool done = false;
  std::vector<SocketAddress> found;
  std::string error;  // why it found nothing ("on SERVER: why"); empty when it did
};

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// The name as c-ares reads it: a backslash escapes the next byte there, and Go sends one as it is.
std::string ForCares(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The DNS half of a lookup: a c-ares channel per server, all driven by one poll loop that also
// watches the deadline and the stop. Questions are sent from that loop only, never from a
// c-ares callback, so that retries are bounded by the rounds and the deadline whatever the
// settings, and the stack does not grow with them.
class DnsLookup {
 public:
  DnsLookup(const DnsConfig& config, std::uint16_t port, std::stop_token stop,
            Clock::time_point deadline)
      : config_(config), port_(port), stop_(std::move(stop)), deadline_(deadline), wake_(stop_) {}
  ~DnsLookup() {
    // Nothing is pending by now: Ask waits for its questions or cancels them.
    for (const std::unique_ptr<Server>& s : servers_) ares_destroy(s->channel);
  }
  DnsLookup(const DnsLookup&) = delete;
  DnsLookup& operator=(const DnsLookup&) = delete;

  // Makes the channels; c-ares's error text when one cannot be made.
  std::string Open() {
    for (const std::string& address : config_.servers) {
      std::optional<SocketAddress> e = ParseIPLiteral(address, port_);
      if (!e) continue;
      auto server = std::make_unique<Server>();
      server->lookup = this;
      server->address = AddressText(reinterpret_cast<const sockaddr*>(&e->address));
      if (const int rc = MakeChannel(*e, &server->channel); rc != ARES_SUCCESS) {
        return ares_strerror(rc);
      }
      ares_set_socket_callback(server->channel, &DnsLookup::OnSocket, server.get());
      servers_.push_back(std::move(server));
    }
    return "";
  }

  // Asks for the name's A and AAAA records and waits for both answers. kTimeout or kCancelled
  // when the deadline or the stop came first.
  std::optional<Error> Ask(Question& a, Question& aaaa) {
    Start(a);
    if (!config_.single_request) Start(aaaa);
    const int rounds = static_cast<int>(servers_.size()) * config_.attempts;
    while (!a.done || !aaaa.done) {
      if (a.done && !aaaa.asked) Start(aaaa);
      bool sent = false;
      for (Question* q : {&a, &aaaa}) {
        if (!q->asked || q->done || q->pending) continue;
        if (q->tried >= rounds) {
          q->done = true;
          continue;
        }
        Send(*q);  // its callback may run at once: the loop looks again
        sent = true;
      }
      if (sent) {
        if (std::optional<Error> e = Ended()) return Cancel(e);
        continue;
      }
      if (!a.pending && !aaaa.pending) continue;
      if (std::optional<Error> e = Turn()) return Cancel(e);
    }
    return std::nullopt;
  }

  static void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* q = static_cast<Question*>(arg);
    q->lookup->Answered(*q, status, abuf, alen);
  }

  // c-ares made a socket for a server: its local address goes into the errors of exchanges
  // that fail on it.
  static int OnSocket(ares_socket_t fd, int type, void* arg) {
    auto* server = static_cast<Server*>(arg);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    server->local_tcp = type == SOCK_STREAM;
    server->local.clear();
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        (local.ss_family == AF_INET || local.ss_family == AF_INET6)) {
      server->local = AddressText(reinterpret_cast<const sockaddr*>(&local));
    }
    return ARES_SUCCESS;
  }

 private:
  int MakeChannel(const SocketAddress& server, ares_channel* out) {
    ares_options o{};
    // c-ares answers every result itself (NOCHECKRESP), so that a failing server is retried by
    // the loop here, in Go's order. Every setting is given, so c-ares reads neither files nor
    // the environment.
    o.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH | ARES_FLAG_EDNS |
              (config_.use_tcp ? ARES_FLAG_USEVC : 0);
    o.timeout = std::min(config_.timeout_seconds, 3600) * 1000;
    o.tries = 1;
    o.ndots = 1;
    o.udp_port = port_;
    o.tcp_port = port_;
    o.nservers = 0;
    o.ndomains = 0;
    o.lookups = const_cast<char*>("b");
    o.nsort = 0;
    o.ednspsz = 1232;  // what Go offers
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                     ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT | ARES_OPT_SERVERS | ARES_OPT_DOMAINS |
                     ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST | ARES_OPT_NOROTATE | ARES_OPT_EDNSPSZ;
    if (const int rc = ares_init_options(out, &o, mask); rc != ARES_SUCCESS) return rc;
    ares_addr_port_node node{};
    node.family = server.address.ss_family;
    if (node.family == AF_INET) {
      node.addr.addr4 = reinterpret_cast<const sockaddr_in*>(&server.address)->sin_addr;
    } else {
      // c-ares keeps no zone: a link-local server is reached without one.
      std::memcpy(&node.addr.addr6,
                  &reinterpret_cast<const sockaddr_in6*>(&server.address)->sin6_addr,
                  sizeof node.addr.addr6);
    }
    node.udp_port = port_;
    node.tcp_port = port_;
    if (const int rc = ares_set_servers_ports(*out, &node); rc != ARES_SUCCESS) {
      ares_destroy(*out);
      *out = nullptr;
      return rc;
    }
    return ARES_SUCCESS;
  }

  void Start(Question& q) {
    static std::atomic<unsigned> rotation{0};
    q.lookup = this;
    q.asked = true;
    if (servers_.empty()) {
      q.done = true;
      q.error = ": no servers";
      return;
    }
    if (config_.rotate) q.first_server = static_cast<int>(rotation.fetch_add(1) % servers_.size());
    // A name c-ares cannot encode fails at once, whatever the rounds.
    if (q.name.find('\0') != std::string::npos) {
      q.done = true;
      q.error =
          " on " + servers_[q.first_server % servers_.size()]->address + ": " + kCannotMarshal;
    }
  }

  void Send(Question& q) {
    q.server = (q.first_server + q.tried) % servers_.size();
    ++q.tried;
    q.pending = true;
    ares_query(servers_[q.server]->channel, ForCares(q.name).c_str(), ns_c_in, q.type,
               &DnsLookup::OnAnswer, &q);
  }

  // Go's words for an exchange with `server` that brought no answer.
  std::string ExchangeFailure(const Server& server, int status) const {
    const bool tcp = config_.use_tcp || server.local_tcp;
    const std::string net = tcp ? "tcp" : "udp";
    const std::string read =
        "read " + net + " " + (server.local.empty() ? "" : server.local + "->") + server.address;
    switch (status) {
      case ARES_ETIMEOUT:
        if (tcp && server.local.empty()) return "dial tcp " + server.address + ": i/o timeout";
        return read + ": i/o timeout";
      case ARES_ECONNREFUSED:  // c-ares's word for any failure of the socket
        if (tcp) return "dial tcp " + server.address + ": connect: connection refused";
        return read + ": read: connection refused";
      case ARES_EBADRESP:
      case ARES_EOF:
        return "cannot unmarshal DNS message";
      case ARES_EBADNAME:
        return kCannotMarshal;
      default:
        return ares_strerror(status);
    }
  }

  void Answered(Question& q, int status, const unsigned char* abuf, int alen) {
    q.pending = false;
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
      q.done = true;
      return;
    }
    const Server& server = *servers_[q.server];
    DnsReply reply;
    switch (status) {
      case ARES_SUCCESS:
      case ARES_ENODATA:
      case ARES_ENOTFOUND:
      case ARES_ESERVFAIL:
      case ARES_EFORMERR:
      case ARES_ENOTIMP:
      case ARES_EREFUSED:
        // The answer itself says what it means, read the way Go reads it.
        reply = ReadDnsReply(q.type, abuf, alen > 0 ? static_cast<std::size_t>(alen) : 0);
        break;
      case ARES_EBADNAME:  // no other server or attempt can encode it either
        reply = {true, {}, kCannotMarshal};
        break;
      default:
        reply = {false, {}, ExchangeFailure(server, status)};
        break;
    }
    q.found.insert(q.found.end(), reply.found.begin(), reply.found.end());
    q.error = q.found.empty() ? " on " + server.address + ": " + reply.error : "";
    if (reply.settled) q.done = true;
  }

  std::optional<Error> Ended() const {
    if (stop_.stop_requested()) return Error(ErrorKind::kCancelled, "");
    if (Clock::now() >= deadline_) return Error(ErrorKind::kTimeout, "");
    return std::nullopt;
  }

  std::optional<Error> Cancel(std::optional<Error> e) {
    // Their callbacks run now (ARES_ECANCELLED), while the questions still exist.
    for (const std::unique_ptr<Server>& s : servers_) ares_cancel(s->channel);
    return e;
  }

  // One wait for any channel's sockets, its time-outs, the deadline or the stop, and the work
  // that follows it.
  std::optional<Error> Turn() {
    if (std::optional<Error> e = Ended()) return e;
    long long wait_ms =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    std::vector<pollfd> fds;
    std::vector<ares_channel> owners;
    if (wake_.fd() >= 0) {
      fds.push_back({wake_.fd(), POLLIN, 0});
      owners.push_back(nullptr);
    }
    for (const std::unique_ptr<Server>& s : servers_) {
      ares_channel c = s->channel;
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(c, socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back({socks[i], events, 0});
        owners.push_back(c);
      }
      timeval limit{static_cast<time_t>(std::max(wait_ms, 0LL) / 1000),
                    static_cast<suseconds_t>(std::max(wait_ms, 0LL) % 1000 * 1000)};
      timeval tv{};
      if (const timeval* t = ares_timeout(c, &limit, &tv)) {
        wait_ms = std::min<long long>(wait_ms, t->tv_sec * 1000LL + (t->tv_usec + 999) / 1000);
      }
    }
    wait_ms = wake_.Cap(std::max(wait_ms, 0LL));
    const int r =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
    if (r < 0 && errno != EINTR)
      return Error(ErrorKind::kTransport, "poll: " + std::string(std::strerror(errno)));
    for (std::size_t i = 0; r > 0 && i < fds.size(); ++i) {
      if (owners[i] == nullptr || fds[i].revents == 0) continue;
      const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(owners[i], in ? fds[i].fd : ARES_SOCKET_BAD,
                      out ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Time-outs, and sends c-ares queued meanwhile.
    for (const std::unique_ptr<Server>& s : servers_) {
      ares_process_fd(s->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    return std::nullopt;
  }

  const DnsConfig& config_;
  std::uint16_t port_;
  std::stop_token stop_;
  Clock::time_point deadline_;
  internal::StopFd wake_;
  std::vector<std::unique_ptr<Server>> servers_;
};

std::string Hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

Error LookupError(const std::string& host, const std::string& why) {
  return Error(ErrorKind::kTransport, "lookup " + host + ": " + why);
}

// What identifies one version of a file, as Go's resolver tells them apart.
struct FileStamp {
  bool exists = false;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The two files, read and parsed, kept for the whole process by path: a large hosts file costs
// its read once, not at every dial. A file is looked at (stat) no more than every 5 s, and read
// again only when its size or modification time changed, as Go's resolver does.
class FileCache {
 public:
  template <typename T, typename Parse>
  std::shared_ptr<const T> Get(const std::string& path, Clock::time_point now, Parse parse) {
    constexpr auto kMaxAge = std::chrono::seconds(5);
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = entries_[std::string(typeid(T).name()) + '\0' + path];
    // A clock behind the last look (another clock's) looks again.
    if (e.value != nullptr && now >= e.checked && now - e.checked < kMaxAge) {
      return std::static_pointer_cast<const T>(e.value);
    }
    e.checked = now;
    const FileStamp stamp = StampOf(path);
    if (e.value != nullptr && stamp == e.stamp) return std::static_pointer_cast<const T>(e.value);
    e.stamp = stamp;
    auto value = std::make_shared<const T>(parse(stamp.exists ? ReadSmallFile(path) : ""));
    e.value = value;
    return value;
  }

 private:
  struct Entry {
    Clock::time_point checked{};
    FileStamp stamp{};
    std::shared_ptr<const void> value{};
  };
  std::mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

FileCache& Files() {
  static FileCache* cache = new FileCache();  // never destroyed: lookups may run at exit
  return *cache;
}

}  // namespace

Result<std::vector<SocketAddress>> LookupHost(const std::string& host, std::uint16_t port,
                                              const ResolverConfig& config, std::stop_token stop,
                                              Clock::time_point deadline) {
  if (std::optional<SocketAddress> literal = ParseIPLiteral(host, port)) {
    return std::vector<SocketAddress>{*literal};
  }
  const Clock::time_point now = config.now ? config.now() : Clock::now();

  std::vector<SocketAddress> endpoints;
  const std::shared_ptr<const HostsTable> hosts = Files().Get<HostsTable>(
      config.hosts, now, [](const std::string& text) { return ParseHosts(text); });
  for (const std::string& address : HostsLookup(*hosts, host)) {
    if (std::optional<SocketAddress> e = ParseIPLiteral(address, port)) endpoints.push_back(*e);
  }
  if (!endpoints.empty()) {
    SortForDialing(endpoints);
    return endpoints;
  }
  if (!IsDomainName(host)) return LookupError(host, "no such host");

  const std::shared_ptr<const DnsConfig> dns = Files().Get<DnsConfig>(
      config.resolv_conf, now,
      [](const std::string& text) { return ParseResolvConf(text, Hostname()); });
  const std::vector<std::string> names = NameList(*dns, host);
  if (names.empty()) return LookupError(host, "no such host");

  InitOnce();
  DnsLookup lookup(*dns, config.dns_port, std::move(stop), deadline);
  if (std::string why = lookup.Open(); !why.empty()) return LookupError(host, why);
  // The error of the name as given wins over those of the search list's names.
  std::string last_error;
  const std::string as_given = host + ".";
  for (const std::string& name : names) {
    Question a, aaaa;
    a.name = aaaa.name = name;
    a.type = ns_t_a;
    aaaa.type = ns_t_aaaa;
    if (std::optional<Error> e = lookup.Ask(a, aaaa)) return *e;
    for (Question* q : {&a, &aaaa}) {
      endpoints.insert(endpoints.end(), q->found.begin(), q->found.end());
      if (!q->error.empty() && (last_error.empty() || name == as_given)) last_error = q->error;
    }
    if (!endpoints.empty()) break;
  }
  if (endpoints.empty()) {
    return Error(ErrorKind::kTransport,
                 "lookup " + host + (last_error.empty() ? ": no such host" : last_error));
  }
  for (SocketAddress& e : endpoints) {
    if (e.address.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&e.address)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&e.address)->sin6_port = htons(port);
    }
  }
  SortForDialing(endpoints);
  return endpoints;
}

}  // namespace tfplugin::net
