// Host names to addresses without the C library's name service, the way Go's own resolver does it
// on Unix: /etc/hosts first, then the DNS servers of /etc/resolv.conf with its search list, ndots,
// timeout and attempts, A and AAAA asked together. A statically linked executable cannot load the
// name-service modules of the distribution it runs on, so it must not depend on them. The DNS
// messages and their transport (UDP, TCP after a truncated answer) are c-ares's; the order of
// names, servers and retries is ours, so that it follows Go's.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tfplugin::net {

// Where the resolver reads its settings, and the port its DNS servers listen on. The defaults are
// the system's; tests point them at files of their own and at a DNS server on a loopback port
// (resolv.conf cannot name a port).
struct ResolverConfig {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string hosts = "/etc/hosts";
  std::uint16_t dns_port = 53;
  // When the two files were last looked at is told by this clock (empty: the steady clock); tests
  // move it by hand.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// One address to connect to, port included.
struct SocketAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The addresses of `host` for a TCP connection to `port`, in the order to try them. An IP literal
// (an IPv6 one may carry a %zone) is taken as it is. The two files are kept between calls (for
// the whole process, by path) and read again only when their size or modification time changed,
// which is looked at no more than every 5 s. The wait ends at `deadline` (kTimeout, empty
// message) or at a stop on `stop` (kCancelled, empty message), at once in either case. A failed
// lookup is kTransport, in Go's words and naming the DNS server whose answer counted: "lookup
// HOST on 127.0.0.1:53: no such host", "... server misbehaving", "lookup HOST on 127.0.0.1:53:
// read udp 127.0.0.1:41234->127.0.0.1:53: i/o timeout" when every attempt ran out, and so on;
// "lookup HOST: no such host" for a name that cannot be one. Thread-safe.
base::Result<std::vector<SocketAddress>> LookupHost(const std::string& host, std::uint16_t port,
                                                    const ResolverConfig& config,
                                                    std::stop_token stop,
                                                    std::chrono::steady_clock::time_point deadline);

// The rules beneath LookupHost, exposed for tests.
namespace resolve_internal {

// An IP literal (IPv6 with an optional %zone, by interface name or number) as an address for
// `port`; nullopt if it is none.
std::optional<SocketAddress> ParseIPLiteral(std::string_view text, std::uint16_t port);

// What a resolv.conf says, with Go's defaults and bounds.
struct DnsConfig {
  std::vector<std::string> servers{};  // IP literals in file order, at most 3
  std::vector<std::string> search{};   // rooted: "example.com."
  int ndots = 1;                       // 0..15
  int timeout_seconds = 5;             // per exchange with one server, at least 1
  int attempts = 2;                    // rounds over all servers, at least 1
  bool rotate = false;                 // start each question at the next server in turn
  bool single_request = false;         // ask A, then AAAA, instead of both at once
  bool use_tcp = false;
};

// Reads resolv.conf text; `hostname` gives the search list when the text names none (its part
// after the first dot). Without any usable nameserver line the servers are 127.0.0.1 and ::1.
DnsConfig ParseResolvConf(std::string_view text, std::string_view hostname);

// The rooted names to ask for, in order: the name as given first when it has at least ndots dots,
// else after the search list's names. Empty for a name too long to be one.
std::vector<std::string> NameList(const DnsConfig& config, std::string_view name);

// Whether `name` may be asked of DNS at all (Go's rule: letters, digits, '_' and inner '-' in
// labels of 1 to 63 bytes, 253 bytes in all, not only digits).
bool IsDomainName(std::string_view name);

// Hosts-file text read as Go reads it: fields split at spaces and tabs only, '#' to the end of a
// line a comment, a line whose first field is not an IP address ignored. Names are kept in lower
// case with a trailing dot; each maps to its addresses in file order, as written (an IPv6 one may
// carry a %zone).
struct HostsTable {
  std::unordered_map<std::string, std::vector<std::string>> by_name;
};
HostsTable ParseHosts(std::string_view text);

// The addresses hosts-file text gives `name` (letter case and a trailing dot do not count).
std::vector<std::string> HostsLookup(std::string_view text, std::string_view name);
std::vector<std::string> HostsLookup(const HostsTable& table, std::string_view name);

// How one DNS server's reply to a question of `type` (1: A, 28: AAAA) reads, as Go's resolver
// reads it. `settled`: no other server is asked (the addresses, the name does not exist, or an
// answer that breaks off); otherwise `error` says why the next one is. Names are at most 255
// bytes long, CNAME targets included; a malformed name or record is "cannot unmarshal DNS
// message".
struct DnsReply {
  bool settled = false;
  std::vector<SocketAddress> found{};  // port 0
  std::string error{};                 // empty when addresses were found
};
DnsReply ReadDnsReply(int type, const unsigned char* message, std::size_t length);

// RFC 6724's destination order, as Go applies it: usable destinations first, then matching
// scope, matching label, higher precedence and smaller scope. `sources[i]` is the source address
// the kernel would use for `destinations[i]` (nullopt: unreachable). Stable.
void SortByRfc6724(std::vector<SocketAddress>& destinations,
                   const std::vector<std::optional<SocketAddress>>& sources);

}  // namespace resolve_internal
}  // namespace tfplugin::net
