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
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "net/stop_fd.h"

namespace tfplugin::net {

using base::Error;
using base::ErrorKind;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace resolve_internal {
namespace {

// The fields of a line, between blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::strchr(" \t\r\n", line[i]) != nullptr) ++i;
    const std::size_t start = i;
    while (i < line.size() && std::strchr(" \t\r\n", line[i]) == nullptr) ++i;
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

std::vector<std::string> HostsLookup(std::string_view text, std::string_view name) {
  const std::string key = Rooted(base::AsciiLower(std::string(name)));
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2 || !ParseIPLiteral(f[0], 0)) continue;
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (Rooted(base::AsciiLower(std::string(f[i]))) == key) {
        out.emplace_back(f[0]);
        break;
      }
    }
  }
  return out;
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

// Go's words for the ways one exchange with one server fails.
std::string ExchangeFailure(int status) {
  switch (status) {
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    case ARES_ESERVFAIL:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EREFUSED:
      return "server misbehaving";
    case ARES_EBADRESP:
    case ARES_EOF:
      return "cannot unmarshal DNS message";
    default:
      return ares_strerror(status);
  }
}

class DnsLookup;

// One question (a name and a record type) on its way through the servers: each attempt asks every
// server in turn, until one gives an answer that settles it.
struct Question {
  DnsLookup* lookup = nullptr;
  std::string name;
  int type = 0;  // ns_t_a or ns_t_aaaa
  int tried = 0;
  int first_server = 0;
  bool asked = false;
  bool done = false;
  std::vector<SocketAddress> found;
  std::string error;  // why it found nothing; empty when it did
};

// The DNS half of a lookup: a c-ares channel per server, all driven by one poll loop that also
// watches the deadline and the stop.
class DnsLookup {
 public:
  DnsLookup(const DnsConfig& config, std::uint16_t port, std::stop_token stop,
            Clock::time_point deadline)
      : config_(config), port_(port), stop_(std::move(stop)), deadline_(deadline), wake_(stop_) {}
  ~DnsLookup() {
    // Nothing is pending by now: Ask waits for its questions or cancels them.
    for (ares_channel c : channels_) ares_destroy(c);
  }
  DnsLookup(const DnsLookup&) = delete;
  DnsLookup& operator=(const DnsLookup&) = delete;

  // Makes the channels; c-ares's error text when one cannot be made.
  std::string Open() {
    for (const std::string& server : config_.servers) {
      std::optional<SocketAddress> e = ParseIPLiteral(server, port_);
      if (!e) continue;
      ares_channel channel = nullptr;
      if (const int rc = MakeChannel(*e, &channel); rc != ARES_SUCCESS) return ares_strerror(rc);
      channels_.push_back(channel);
    }
    return "";
  }

  // Asks for the name's A and AAAA records and waits for both answers. kTimeout or kCancelled
  // when the deadline or the stop came first.
  std::optional<Error> Ask(Question& a, Question& aaaa) {
    Start(a);
    if (!config_.single_request) Start(aaaa);
    while (!a.done || !aaaa.done) {
      if (a.done && !aaaa.asked) {
        Start(aaaa);
        continue;
      }
      if (std::optional<Error> e = Turn()) {
        // Their callbacks run now (ARES_ECANCELLED), while the questions still exist.
        for (ares_channel c : channels_) ares_cancel(c);
        return e;
      }
    }
    return std::nullopt;
  }

  static void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* q = static_cast<Question*>(arg);
    q->lookup->Answered(*q, status, abuf, alen);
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
    if (channels_.empty()) {
      q.done = true;
      q.error = "no servers";
      return;
    }
    if (config_.rotate) q.first_server = static_cast<int>(rotation.fetch_add(1) % channels_.size());
    Send(q);
  }

  void Send(Question& q) {
    const std::size_t server = (q.first_server + q.tried) % channels_.size();
    ares_query(channels_[server], q.name.c_str(), ns_c_in, q.type, &DnsLookup::OnAnswer, &q);
  }

  void Answered(Question& q, int status, const unsigned char* abuf, int alen) {
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
      q.done = true;
      return;
    }
    bool settled = false;
    if (status == ARES_SUCCESS) {
      settled = Addresses(q, abuf, alen);
    } else if (status == ARES_ENOTFOUND) {
      settled = true;  // the name does not exist: no other server will say otherwise
      q.error = "no such host";
    } else if (status == ARES_ENODATA) {
      // An answer with no records from a server that neither is authoritative nor recurses is a
      // lame referral: another server may know better.
      const bool lame =
          abuf != nullptr && alen >= 4 && (abuf[2] & 0x04) == 0 && (abuf[3] & 0x80) == 0;
      if (lame) {
        q.error = "lame referral";
      } else {
        settled = true;
        q.error = "no such host";
      }
    } else {
      q.error = ExchangeFailure(status);
    }
    if (settled) {
      q.done = true;
      return;
    }
    const int rounds = static_cast<int>(channels_.size()) * config_.attempts;
    if (++q.tried >= rounds) {
      q.done = true;
      return;
    }
    Send(q);
  }

  // The addresses of an answer; false when it cannot be read (another server is asked then).
  static bool Addresses(Question& q, const unsigned char* abuf, int alen) {
    hostent* host = nullptr;
    const int rc = q.type == ns_t_a ? ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr)
                                    : ares_parse_aaaa_reply(abuf, alen, &host, nullptr, nullptr);
    if (rc == ARES_ENODATA) {  // records, but none of the type asked for
      q.error = "no such host";
      return true;
    }
    if (rc != ARES_SUCCESS || host == nullptr) {
      if (host != nullptr) ares_free_hostent(host);
      q.error = ExchangeFailure(rc == ARES_SUCCESS ? ARES_EBADRESP : rc);
      return false;
    }
    for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
      SocketAddress e;
      if (host->h_addrtype == AF_INET && host->h_length == 4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&e.address);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, *p, 4);
        e.length = sizeof(sockaddr_in);
      } else if (host->h_addrtype == AF_INET6 && host->h_length == 16) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.address);
        v6->sin6_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, *p, 16);
        e.length = sizeof(sockaddr_in6);
      } else {
        continue;
      }
      q.found.push_back(e);
    }
    ares_free_hostent(host);
    if (q.found.empty()) {
      q.error = "no such host";
    } else {
      q.error.clear();
    }
    return true;
  }

  // One wait for any channel's sockets, its time-outs, the deadline or the stop, and the work
  // that follows it.
  std::optional<Error> Turn() {
    if (stop_.stop_requested()) return Error(ErrorKind::kCancelled, "");
    const auto now = Clock::now();
    if (now >= deadline_) return Error(ErrorKind::kTimeout, "");
    long long wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
    std::vector<pollfd> fds;
    std::vector<ares_channel> owners;
    if (wake_.fd() >= 0) {
      fds.push_back({wake_.fd(), POLLIN, 0});
      owners.push_back(nullptr);
    }
    for (ares_channel c : channels_) {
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
      timeval limit{static_cast<time_t>(wait_ms / 1000),
                    static_cast<suseconds_t>(wait_ms % 1000 * 1000)};
      timeval tv{};
      if (const timeval* t = ares_timeout(c, &limit, &tv)) {
        wait_ms = std::min<long long>(wait_ms, t->tv_sec * 1000LL + (t->tv_usec + 999) / 1000);
      }
    }
    wait_ms = wake_.Cap(wait_ms);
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
    for (ares_channel c : channels_) ares_process_fd(c, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return std::nullopt;
  }

  const DnsConfig& config_;
  std::uint16_t port_;
  std::stop_token stop_;
  Clock::time_point deadline_;
  internal::StopFd wake_;
  std::vector<ares_channel> channels_;
};

std::string Hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

Error LookupError(const std::string& host, const std::string& why) {
  return Error(ErrorKind::kTransport, "lookup " + host + ": " + why);
}

}  // namespace

Result<std::vector<SocketAddress>> LookupHost(const std::string& host, std::uint16_t port,
                                              const ResolverConfig& config, std::stop_token stop,
                                              Clock::time_point deadline) {
  if (std::optional<SocketAddress> literal = ParseIPLiteral(host, port)) {
    return std::vector<SocketAddress>{*literal};
  }

  std::vector<SocketAddress> endpoints;
  for (const std::string& address : HostsLookup(ReadSmallFile(config.hosts), host)) {
    if (std::optional<SocketAddress> e = ParseIPLiteral(address, port)) endpoints.push_back(*e);
  }
  if (!endpoints.empty()) {
    SortForDialing(endpoints);
    return endpoints;
  }
  if (!IsDomainName(host)) return LookupError(host, "no such host");

  const DnsConfig dns = ParseResolvConf(ReadSmallFile(config.resolv_conf), Hostname());
  const std::vector<std::string> names = NameList(dns, host);
  if (names.empty()) return LookupError(host, "no such host");

  InitOnce();
  DnsLookup lookup(dns, config.dns_port, std::move(stop), deadline);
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
  if (endpoints.empty()) return LookupError(host, last_error.empty() ? "no such host" : last_error);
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
