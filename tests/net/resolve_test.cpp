#include "net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "net/http.h"
#include "sandbox/http_server.h"
#include "support/dns_server.h"
#include "support/fake_clock.h"
#include "support/terraform_cli.h"
#include "support/test_ca.h"

namespace tfplugin::net {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace resolve_internal;
using twtest::DnsServer;
using Clock = std::chrono::steady_clock;

std::string Text(const SocketAddress& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (e.address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&e.address);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&e.address);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

std::vector<std::string> Texts(const std::vector<SocketAddress>& endpoints) {
  std::vector<std::string> out;
  for (const SocketAddress& e : endpoints) out.push_back(Text(e));
  return out;
}

SocketAddress Literal(const std::string& text) {
  std::optional<SocketAddress> e = ParseIPLiteral(text, 443);
  EXPECT_TRUE(e) << text;
  return e.value_or(SocketAddress{});
}

TEST(ResolvConfTest, ReadsWhatGoReads) {
  struct Case {
    std::string name;
    std::string text;
    std::string hostname;
    DnsConfig want;
  } cases[] = {
      {"empty: local servers, the host's domain",
       "",
       "build.corp.example",
       {.servers = {"127.0.0.1", "::1"}, .search = {"corp.example."}}},
      {"a bare host name gives no search list",
       "nameserver 10.0.0.1\n",
       "build",
       {.servers = {"10.0.0.1"}}},
      {"at most three servers, names and bad addresses left out",
       "nameserver 10.0.0.1\nnameserver dns.example\nnameserver 10.0.0.300\n"
       "nameserver fe80::1%eth0\n\tnameserver   10.0.0.2 # trailing words\nnameserver 10.0.0.3\n",
       "",
       {.servers = {"10.0.0.1", "fe80::1%eth0", "10.0.0.2"}}},
      {"comments, and the last of search and domain wins",
       "# nameserver 10.0.0.9\n; nameserver 10.0.0.8\nsearch a.example b.example.\n"
       "domain c.example\n",
       "host.d.example",
       {.servers = {"127.0.0.1", "::1"}, .search = {"c.example."}}},
      {"a search list without its root",
       "domain c.example\nsearch . a.example\n",
       "",
       {.servers = {"127.0.0.1", "::1"}, .search = {"a.example."}}},
      {"a domain line keeps even the root, as Go's reading does",
       "domain .\n",
       "",
       {.servers = {"127.0.0.1", "::1"}, .search = {"."}}},
      {"options in Go's bounds",
       "options ndots:20 timeout:0 attempts:x rotate single-request use-vc edns0 other\n",
       "",
       {.servers = {"127.0.0.1", "::1"},
        .ndots = 15,
        .timeout_seconds = 1,
        .attempts = 1,
        .rotate = true,
        .single_request = true,
        .use_tcp = true}},
      {"numbers",
       "options ndots:0 timeout:3 attempts:4\noptions ndots:2\n",
       "",
       {.servers = {"127.0.0.1", "::1"}, .ndots = 2, .timeout_seconds = 3, .attempts = 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DnsConfig got = ParseResolvConf(c.text, c.hostname);
    EXPECT_EQ(got.servers, c.want.servers);
    EXPECT_EQ(got.search, c.want.search);
    EXPECT_EQ(got.ndots, c.want.ndots);
    EXPECT_EQ(got.timeout_seconds, c.want.timeout_seconds);
    EXPECT_EQ(got.attempts, c.want.attempts);
    EXPECT_EQ(got.rotate, c.want.rotate);
    EXPECT_EQ(got.single_request, c.want.single_request);
    EXPECT_EQ(got.use_tcp, c.want.use_tcp);
  }
}

TEST(ResolvConfTest, NameListFollowsNdots) {
  DnsConfig config;
  config.search = {"corp.example.", "example."};
  const std::string long_name(250, 'a');
  struct Case {
    std::string name;
    int ndots;
    std::vector<std::string> want;
  } cases[] = {
      {"db", 1, {"db.corp.example.", "db.example.", "db."}},
      {"db.prod", 1, {"db.prod.", "db.prod.corp.example.", "db.prod.example."}},
      {"db.prod", 2, {"db.prod.corp.example.", "db.prod.example.", "db.prod."}},
      {"db.", 1, {"db."}},
      {"hidden.onion", 1, {"hidden.onion.corp.example.", "hidden.onion.example."}},
      {"hidden.onion.", 1, {}},
      {long_name, 1, {long_name + "."}},
      {long_name + "aaaa", 1, {}},
  };
  for (const Case& c : cases) {
    config.ndots = c.ndots;
    EXPECT_EQ(NameList(config, c.name), c.want) << c.name << " ndots " << c.ndots;
  }
}

TEST(ResolvConfTest, DomainNames) {
  for (const char* ok : {"example.com", "example.com.", "a-b.c_d.example", "1.example", "."}) {
    EXPECT_TRUE(IsDomainName(ok)) << ok;
  }
  for (const char* bad : {"", "exa mple.com", "-a.example", "a-.example", "a..example", "1.2.3.4",
                          "exämple.com", "a/b"}) {
    EXPECT_FALSE(IsDomainName(bad)) << bad;
  }
  EXPECT_FALSE(IsDomainName(std::string(64, 'a') + ".example"));
}

TEST(HostsTest, MatchesNamesWithoutCaseAndInFileOrder) {
  const std::string hosts =
      "127.0.0.1 localhost\n"
      "# 10.0.0.9 api.example.test\n"
      "10.0.0.1\tAPI.example.test api # the API\n"
      "not-an-ip api.example.test\n"
      "::1 localhost api.example.test.\n"
      "fe80::1%lo api.example.test\n"
      "10.0.0.2\n";
  EXPECT_EQ(HostsLookup(hosts, "api.example.test"),
            (std::vector<std::string>{"10.0.0.1", "::1", "fe80::1%lo"}));
  EXPECT_EQ(HostsLookup(hosts, "Api.Example.Test."),
            (std::vector<std::string>{"10.0.0.1", "::1", "fe80::1%lo"}));
  EXPECT_EQ(HostsLookup(hosts, "api"), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_TRUE(HostsLookup(hosts, "example.test").empty());
  EXPECT_TRUE(HostsLookup(hosts, "10.0.0.2").empty());
}

// Fields are split at spaces and tabs (and a CR) only: a NUL or another control byte belongs to
// its field, and a first field that is then no address makes the line count for nothing.
TEST(HostsTest, OnlySpacesAndTabsSeparateFields) {
  const struct {
    std::string name;
    std::string text;
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"a NUL inside the address", "127.0.0.1\0junk name\n"s, "name", {}},
      {"a NUL after the address", "127.0.0.1\0 name\n"s, "name", {}},
      {"a NUL inside a name", "127.0.0.1 na\0me\n"s, "na", {}},
      {"a NUL inside a name, matched whole", "127.0.0.1 na\0me\n"s, "na\0me"s, {"127.0.0.1"}},
      {"a vertical tab is no separator", "127.0.0.1\vname\n", "name", {}},
      {"a form feed after the address", "127.0.0.1\f name\n", "name", {}},
      {"a zone with a NUL", "fe80::1%lo\0x name\n"s, "name", {}},
      {"tabs and a CR", "\t127.0.0.1\tname\r\n", "name", {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostsLookup(c.text, c.host), c.want) << c.name;
  }
}

TEST(ResolvConfTest, OnlySpacesAndTabsSeparateFields) {
  const struct {
    std::string name;
    std::string text;
    std::vector<std::string> servers;
    std::vector<std::string> search;
  } cases[] = {
      {"a NUL inside a server's address",
       "nameserver 10.0.0.1\0junk\nnameserver 10.0.0.2\n"s,
       {"10.0.0.2"},
       {}},
      {"a vertical tab after the keyword", "nameserver\v10.0.0.1\n", {"127.0.0.1", "::1"}, {}},
      {"a NUL in a search domain is kept",
       "search a\0b.test\n"s,
       {"127.0.0.1", "::1"},
       {"a\0b.test."s}},
      {"tabs", "nameserver\t10.0.0.3\t\r\n", {"10.0.0.3"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DnsConfig got = ParseResolvConf(c.text, "");
    EXPECT_EQ(got.servers, c.servers);
    EXPECT_EQ(got.search, c.search);
  }
}

// DNS messages for ReadDnsReply: a header, one question, and the answer records given.
struct Rr {
  std::string owner;  // wire form
  int type;
  std::string data;
};

std::string Wire(const std::string& dotted) {
  std::string out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += static_cast<char>(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

std::string Message(int flags, const std::vector<Rr>& answers) {
  std::string m;
  auto u16 = [&](int v) {
    m += static_cast<char>(v >> 8);
    m += static_cast<char>(v & 0xff);
  };
  u16(0x1234);
  u16(flags);
  u16(1);
  u16(static_cast<int>(answers.size()));
  u16(0);
  u16(0);
  m += Wire("www.example.test");
  u16(1);
  u16(1);
  for (const Rr& r : answers) {
    m += r.owner;
    u16(r.type);
    u16(1);
    u16(0);
    u16(60);
    u16(static_cast<int>(r.data.size()));
    m += r.data;
  }
  return m;
}

TEST(DnsReplyTest, ReadsAnswersAsGoDoes) {
  const std::string www = Wire("www.example.test");
  const std::string at_question = "\xc0\x0c";  // a pointer to the question's name
  const std::string a1("\xc0\x00\x02\x01", 4), a2("\xc0\x00\x02\x02", 4);
  const std::string label63(63, 'x');
  // 4 labels of 63 bytes: 4 * 64 + 1 = 257 bytes as sent. 3 of 63 and one of 61: 255.
  const std::string too_long = Wire(label63 + "." + label63 + "." + label63 + "." + label63);
  const std::string longest =
      Wire(label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y'));
  const int kOk = 0x8180;  // a response, recursion desired and available
  const struct {
    std::string name;
    std::string message;
    bool settled;
    std::size_t found;
    std::string error;
  } cases[] = {
      {"two addresses", Message(kOk, {{www, 1, a1}, {at_question, 1, a2}}), true, 2, ""},
      {"through a CNAME", Message(kOk, {{www, 5, longest}, {longest, 1, a1}}), true, 1, ""},
      {"a CNAME target over 255 bytes", Message(kOk, {{www, 5, too_long}, {at_question, 1, a1}}),
       false, 0, "cannot unmarshal DNS message"},
      {"a CNAME target over 255 bytes after the addresses",
       Message(kOk, {{www, 1, a1}, {www, 5, too_long}, {www, 1, a2}}), true, 1, ""},
      {"an owner over 255 bytes", Message(kOk, {{too_long, 1, a1}}), false, 0,
       "cannot unmarshal DNS message"},
      {"a CNAME whose data is more than its name",
       Message(kOk, {{www, 5, Wire("a.test") + "x"}, {www, 1, a1}}), false, 0,
       "cannot unmarshal DNS message"},
      {"a label with a dot in it", Message(kOk, {{std::string("\x03a.b\0", 5), 1, a1}}), false, 0,
       "cannot unmarshal DNS message"},
      {"a pointer loop", Message(kOk, {{std::string("\xc0\x22", 2), 1, a1}}), false, 0,
       "cannot unmarshal DNS message"},
      {"an address of the wrong size", Message(kOk, {{www, 1, "\x01\x02"}}), true, 0,
       "cannot unmarshal DNS message"},
      {"only a CNAME", Message(kOk, {{www, 5, Wire("edge.test")}}), true, 0, "no such host"},
      {"no records", Message(kOk, {}), true, 0, "no such host"},
      {"NXDOMAIN", Message(0x8183, {}), true, 0, "no such host"},
      {"SERVFAIL", Message(0x8182, {}), false, 0, "server misbehaving"},
      {"REFUSED", Message(0x8185, {}), false, 0, "server misbehaving"},
      {"a lame referral", Message(0x8000, {}), false, 0, "lame referral"},
      {"cut short", Message(kOk, {{www, 1, a1}}).substr(0, 40), false, 0,
       "cannot unmarshal DNS message"},
      {"no header", "\x12\x34\x81", false, 0, "cannot unmarshal DNS message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DnsReply r =
        ReadDnsReply(1, reinterpret_cast<const unsigned char*>(c.message.data()), c.message.size());
    EXPECT_EQ(r.settled, c.settled);
    EXPECT_EQ(r.found.size(), c.found);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(SortTest, UsableThenPrecedenceAndScope) {
  struct Case {
    std::string name;
    std::vector<std::string> destinations;
    std::vector<std::string> sources;  // "" for none
    std::vector<std::string> want;
  } cases[] = {
      {"IPv6 before IPv4 when both are routed",
       {"192.0.2.1", "2001:db8::1"},
       {"192.0.2.100", "2001:db8::100"},
       {"[2001:db8::1]:443", "192.0.2.1:443"}},
      {"an unrouted IPv6 last",
       {"2001:db8::1", "192.0.2.1"},
       {"", "192.0.2.100"},
       {"192.0.2.1:443", "[2001:db8::1]:443"}},
      {"loopback IPv6 first",
       {"127.0.0.1", "::1"},
       {"127.0.0.1", "::1"},
       {"[::1]:443", "127.0.0.1:443"}},
      {"a link-local source does not match a global destination",
       {"2001:db8::1", "192.0.2.1"},
       {"fe80::100", "192.0.2.100"},
       {"192.0.2.1:443", "[2001:db8::1]:443"}},
      {"equal ones keep their order",
       {"192.0.2.2", "192.0.2.1"},
       {"192.0.2.100", "192.0.2.100"},
       {"192.0.2.2:443", "192.0.2.1:443"}},
  };
  for (const Case& c : cases) {
    std::vector<SocketAddress> destinations;
    std::vector<std::optional<SocketAddress>> sources;
    for (const std::string& d : c.destinations) destinations.push_back(Literal(d));
    for (const std::string& s : c.sources) {
      sources.push_back(s.empty() ? std::nullopt : std::optional<SocketAddress>(Literal(s)));
    }
    SortByRfc6724(destinations, sources);
    EXPECT_EQ(Texts(destinations), c.want) << c.name;
  }
}

// LookupHost against files of the test's own and a DNS server on loopback.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(dns_.Start("127.0.0.1", 0, &error)) << error;
    config_.resolv_conf = dir_.Write("resolv.conf", "nameserver 127.0.0.1\n").string();
    config_.hosts = dir_.Write("hosts", "127.0.0.1 localhost\n").string();
    config_.dns_port = dns_.port();
  }

  // A file of its own each time: the resolver keeps what it read of one for 5 s.
  void ResolvConf(const std::string& text) {
    config_.resolv_conf = dir_.Write("resolv.conf." + std::to_string(++files_), text).string();
  }

  base::Result<std::vector<SocketAddress>> Lookup(const std::string& host,
                                                  std::chrono::milliseconds limit = 30s,
                                                  std::stop_token stop = {}) {
    return LookupHost(host, 443, config_, stop, Clock::now() + limit);
  }

  twtest::TempDir dir_{"tw-resolve"};
  DnsServer dns_;
  ResolverConfig config_;
  int files_ = 0;
};

TEST_F(LookupTest, LiteralsNeedNoLookup) {
  for (const auto& [host, want] : std::vector<std::pair<std::string, std::string>>{
           {"192.0.2.7", "192.0.2.7:443"}, {"::1", "[::1]:443"}, {"fe80::1%1", "[fe80::1]:443"}}) {
    auto r = Lookup(host);
    ASSERT_TRUE(r.ok()) << host << ": " << r.error().message();
    EXPECT_EQ(Texts(*r), std::vector<std::string>{want});
  }
  EXPECT_TRUE(dns_.questions().empty());
}

TEST_F(LookupTest, HostsFileComesFirst) {
  dir_.Write("hosts", "192.0.2.1 api.example.test\n192.0.2.2 API.example.test\n");
  dns_.Set("api.example.test.", {.addresses = {"192.0.2.99"}});
  auto r = Lookup("Api.Example.Test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"192.0.2.1:443", "192.0.2.2:443"}));
  EXPECT_TRUE(dns_.questions().empty());
}

TEST_F(LookupTest, AsksForAAndAaaaOfEachNameInTurn) {
  ResolvConf("nameserver 127.0.0.1\nsearch corp.test lab.test\noptions ndots:1 timeout:5\n");
  dns_.Set("db.lab.test.", {.addresses = {"192.0.2.10", "2001:db8::10"}});
  auto r = Lookup("db");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> got = Texts(*r);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.10:443", "[2001:db8::10]:443"}));
  // Both types of one name are asked together; the order within a name is the server's to see.
  std::vector<DnsServer::Question> asked = dns_.questions();
  ASSERT_EQ(asked.size(), 4u);
  std::sort(asked.begin(), asked.begin() + 2, [](auto& a, auto& b) { return a.type < b.type; });
  std::sort(asked.begin() + 2, asked.end(), [](auto& a, auto& b) { return a.type < b.type; });
  EXPECT_EQ(
      asked,
      (std::vector<DnsServer::Question>{
          {"db.corp.test.", 1}, {"db.corp.test.", 28}, {"db.lab.test.", 1}, {"db.lab.test.", 28}}));
}

TEST_F(LookupTest, FollowsAnAnswersCname) {
  dns_.Set("www.example.test.", {.addresses = {"192.0.2.20"}, .cname = "edge.example.test."});
  auto r = Lookup("www.example.test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Texts(*r), std::vector<std::string>{"192.0.2.20:443"});
}

// `text` matches `pattern`, where each '*' stands for a run of digits (a local port).
bool MatchesWithPorts(const std::string& text, const std::string& pattern) {
  std::size_t t = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '*') {
      const std::size_t start = t;
      while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
      if (t == start) return false;
    } else if (t >= text.size() || text[t++] != pattern[p]) {
      return false;
    }
  }
  return t == text.size();
}

// A UDP port on 127.0.0.1 where nothing listens: a datagram sent there is refused.
std::uint16_t RefusingPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each failure names the server whose answer counted, in Go's words for its kind.
TEST_F(LookupTest, FailuresReadAsGosDo) {
  ResolvConf("nameserver 127.0.0.1\nsearch corp.test\noptions timeout:1 attempts:1\n");
  const std::string label63(63, 'x');
  dns_.Set("empty.test.", {});                       // the name exists, without addresses
  dns_.Set("broken.test.", {.rcode = 2});            // SERVFAIL
  dns_.Set("broken.test.corp.test.", {.rcode = 3});  // the search list's name does not exist
  dns_.Set("silent.test.", {.never_answer = true});  // every attempt runs out
  dns_.Set("silent.test.corp.test.", {.rcode = 3});
  dns_.Set("long.test.", {.addresses = {"192.0.2.9"},
                          .cname = label63 + "." + label63 + "." + label63 + "." + label63 + "."});
  const std::uint16_t refusing = RefusingPort();
  const std::string server = "127.0.0.1:" + std::to_string(dns_.port());
  const std::string nowhere = "127.0.0.1:" + std::to_string(refusing);
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string want;  // '*': a local port
  } cases[] = {
      {"nowhere.test", dns_.port(), "lookup nowhere.test on " + server + ": no such host"},
      {"empty.test", dns_.port(), "lookup empty.test on " + server + ": no such host"},
      {"broken.test", dns_.port(), "lookup broken.test on " + server + ": server misbehaving"},
      {"silent.test", dns_.port(),
       "lookup silent.test on " + server + ": read udp 127.0.0.1:*->" + server + ": i/o timeout"},
      {"long.test", dns_.port(),
       "lookup long.test on " + server + ": cannot unmarshal DNS message"},
      {"nowhere.test", refusing,
       "lookup nowhere.test on " + nowhere + ": read udp 127.0.0.1:*->" + nowhere +
           ": read: connection refused"},
      {"not a name", dns_.port(), "lookup not a name: no such host"},
  };
  for (const Case& c : cases) {
    config_.dns_port = c.port;
    auto r = Lookup(c.host);
    ASSERT_FALSE(r.ok()) << c.host;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << c.host;
    EXPECT_TRUE(MatchesWithPorts(r.error().message(), c.want))
        << r.error().message() << "\n  wanted " << c.want;
  }
}

// A name that cannot go into a question fails at once, and retries are a loop bounded by the
// rounds and the deadline: a 64-byte search label with `attempts:100000` once overflowed the
// stack, each refusal sending the question again from inside the previous one's callback.
TEST_F(LookupTest, NamesThatCannotBeSentFailAtOnceAndRetriesStayBounded) {
  const std::string label64(64, 'l');
  dns_.Set("db.", {.addresses = {"192.0.2.50"}});
  const std::uint16_t refusing = RefusingPort();
  const std::string server = "127.0.0.1:" + std::to_string(dns_.port());
  struct Case {
    std::string name;
    std::string host;
    std::string resolv_conf;
    std::uint16_t port;
    std::chrono::milliseconds limit;
    std::string want;  // an address, else the error's text
    base::ErrorKind kind;
  } cases[] = {
      {"a 64-byte search label, many attempts", "db",
       "nameserver 127.0.0.1\nsearch " + label64 + ".test\noptions attempts:100000\n", dns_.port(),
       30s, "192.0.2.50:443", base::ErrorKind::kTransport},
      {"the same with three servers", "db",
       "nameserver 127.0.0.1\nnameserver 127.0.0.1\nnameserver 127.0.0.1\nsearch " + label64 +
           ".test\noptions attempts:100000\n",
       dns_.port(), 30s, "192.0.2.50:443", base::ErrorKind::kTransport},
      {"a NUL in a search domain", "db",
       "nameserver 127.0.0.1\nsearch corp\0.test\noptions attempts:100000\n"s, dns_.port(), 30s,
       "192.0.2.50:443", base::ErrorKind::kTransport},
      {"a domain line of the root: its names cannot be sent", "db",
       "nameserver 127.0.0.1\ndomain .\noptions attempts:100000\n", dns_.port(), 30s,
       "192.0.2.50:443", base::ErrorKind::kTransport},
      {"the name as given does not exist: its error wins", "nx",
       "nameserver 127.0.0.1\nsearch " + label64 + ".test\noptions attempts:100000\n", dns_.port(),
       30s, "lookup nx on " + server + ": no such host", base::ErrorKind::kTransport},
      {"a refusing server and many attempts: the deadline ends them", "db",
       "nameserver 127.0.0.1\noptions attempts:100000\n", refusing, 300ms, "",
       base::ErrorKind::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvConf(c.resolv_conf);
    config_.dns_port = c.port;
    auto r = Lookup(c.host, c.limit);
    if (c.want.ends_with(":443")) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(Texts(*r), std::vector<std::string>{c.want});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  for (const DnsServer::Question& q : dns_.questions()) {
    EXPECT_EQ(q.name.find("corp."), std::string::npos) << "a name cut at its NUL was asked";
  }
}

TEST_F(LookupTest, AnotherServerOrAnotherAttemptAnswers) {
  // A second server on the same port of another loopback address.
  DnsServer second;
  std::string error;
  if (!second.Start("127.0.0.2", dns_.port(), &error)) GTEST_SKIP() << error;
  ResolvConf("nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:1 attempts:2\n");
  dns_.Set("flaky.test.", {.rcode = 2});
  second.Set("flaky.test.", {.addresses = {"192.0.2.30"}});
  auto r = Lookup("flaky.test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Texts(*r), std::vector<std::string>{"192.0.2.30:443"});

  // An empty answer from a server that neither is authoritative nor recurses settles nothing.
  dns_.Set("lame.test.", {.authoritative = false, .recursion_available = false});
  second.Set("lame.test.", {.addresses = {"192.0.2.32"}});
  r = Lookup("lame.test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Texts(*r), std::vector<std::string>{"192.0.2.32:443"});

  // The first round goes unanswered everywhere; the second attempt's answer counts.
  dns_.Set("late.test.", {.addresses = {"192.0.2.31"}, .ignore_first = 1});
  second.Set("late.test.", {.never_answer = true});
  r = Lookup("late.test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Texts(*r), std::vector<std::string>{"192.0.2.31:443"});
}

TEST_F(LookupTest, WithoutNameserverLineAsksTheLocalOnes) {
  ResolvConf("search corp.test\n");
  dns_.Set("api.test.", {.addresses = {"192.0.2.40"}});
  auto r = Lookup("api.test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Texts(*r), std::vector<std::string>{"192.0.2.40:443"});
}

TEST_F(LookupTest, DeadlineAndStopEndTheWait) {
  ResolvConf("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  dns_.Set("slow.test.", {.never_answer = true});

  auto r = Lookup("slow.test", 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout);

  std::stop_source stop;
  const std::size_t before = dns_.questions().size();
  auto pending =
      std::async(std::launch::async, [&] { return Lookup("slow.test", 60s, stop.get_token()); });
  ASSERT_TRUE(dns_.WaitForQuestions(before + 1, 30s));
  stop.request_stop();
  r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled);
}

// The two files are kept: looked at no more than every 5 s, read again only when their size or
// modification time changed (the clock is the test's; the files' times are set by hand).
TEST_F(LookupTest, KeepsTheFilesUntilTheyChange) {
  twtest::FakeClock clock;
  config_.now = [&clock] { return clock.now(); };
  const std::string hosts = dir_.Write("hosts.kept", "192.0.2.1 api.test\n").string();
  const std::string resolv_conf =
      dir_.Write("resolv.conf.kept", "nameserver 127.0.0.1\nsearch one.test\n").string();
  config_.hosts = hosts;
  config_.resolv_conf = resolv_conf;
  dns_.Set("db.one.test.", {.addresses = {"192.0.2.11"}});
  dns_.Set("db.two.test.", {.addresses = {"192.0.2.12"}});
  const auto t0 = std::filesystem::file_time_type::clock::now() - 1h;
  std::filesystem::last_write_time(hosts, t0);
  std::filesystem::last_write_time(resolv_conf, t0);
  // Rewrites a file; `mtime_step` moves its modification time from t0 (0: unchanged).
  auto rewrite = [&](const std::string& path, const std::string& text, int mtime_step) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::last_write_time(path, t0 + std::chrono::seconds(mtime_step));
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::chrono::seconds advance;
    std::string api;  // what api.test is then
    std::string db;   // and db
  } steps[] = {
      {"first read", [] {}, 0s, "192.0.2.1:443", "192.0.2.11:443"},
      {"changed, but not looked at within 5 s",
       [&] {
         rewrite(hosts, "192.0.2.2 api.test\n", 1);
         rewrite(resolv_conf, "nameserver 127.0.0.1\nsearch two.test\n", 1);
       },
       4s, "192.0.2.1:443", "192.0.2.11:443"},
      {"looked at after 5 s: read again", [] {}, 1s, "192.0.2.2:443", "192.0.2.12:443"},
      {"same size and time: not read again",
       [&] {
         rewrite(hosts, "192.0.2.3 api.test\n", 1);
         rewrite(resolv_conf, "nameserver 127.0.0.1\nsearch one.test\n", 1);
       },
       5s, "192.0.2.2:443", "192.0.2.12:443"},
      {"another size, same time: read again", [&] { rewrite(hosts, "192.0.2.44 api.test\n", 1); },
       5s, "192.0.2.44:443", "192.0.2.12:443"},
      {"the same size, another time: read again",
       [&] { rewrite(resolv_conf, "nameserver 127.0.0.1\nsearch one.test\n", 2); }, 5s,
       "192.0.2.44:443", "192.0.2.11:443"},
      {"the hosts file gone", [&] { std::filesystem::remove(hosts); }, 5s, "lookup api.test",
       "192.0.2.11:443"},
  };
  dns_.Set("api.test.", {.rcode = 3});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    clock.Advance(step.advance);
    auto api = Lookup("api.test");
    EXPECT_TRUE(api.ok() ? Texts(*api) == std::vector<std::string>{step.api}
                         : api.error().message().starts_with(step.api))
        << (api.ok() ? Texts(*api)[0] : api.error().message());
    auto db = Lookup("db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(Texts(*db), std::vector<std::string>{step.db});
  }
}

// The HTTP client dials what the resolver finds, and says why it could not.
TEST_F(LookupTest, HttpClientDialsTheNameItFinds) {
  std::string error;
  std::unique_ptr<twtest::TestCA> ca = twtest::TestCA::Create(&error);
  ASSERT_TRUE(ca) << error;
  tidewarden::sandbox::HttpServer server(tidewarden::sandbox::HttpServerOptions{
      .tls = tidewarden::sandbox::TlsConfig{ca->server_cert_file(), ca->server_key_file()}});
  ASSERT_TRUE(server.Start(&error)) << error;
  server.Route("GET", "/ping", [](const tidewarden::sandbox::ServerRequest&) {
    return tidewarden::sandbox::ServerReply::Json(200, "{}");
  });
  // The server's certificate names api.tidewarden.test, which only this resolver knows.
  dns_.Set("api.tidewarden.test.", {.addresses = {"127.0.0.1"}});
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", ca->ca_cert_file()}};
  HttpClient client(
      30s,
      [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      config_);
  const std::string port = std::to_string(server.port());
  HttpRequest request;
  request.method = "GET";
  request.url = "https://api.tidewarden.test:" + port + "/ping";
  auto ok = client.Do({}, request);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);

  request.url = "https://nowhere.test:" + port + "/ping";
  auto missing = client.Do({}, request);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().ends_with(": dial tcp: lookup nowhere.test on 127.0.0.1:" +
                                                  std::to_string(dns_.port()) + ": no such host"))
      << missing.error().message();
}

}  // namespace
}  // namespace tfplugin::net
