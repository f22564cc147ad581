#include "net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>

#include "net/http.h"
#include "sandbox/http_server.h"
#include "support/dns_server.h"
#include "support/terraform_cli.h"
#include "support/test_ca.h"

namespace tfplugin::net {
namespace {

using namespace std::chrono_literals;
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

  void ResolvConf(const std::string& text) { dir_.Write("resolv.conf", text); }

  base::Result<std::vector<SocketAddress>> Lookup(const std::string& host,
                                                  std::chrono::milliseconds limit = 30s,
                                                  std::stop_token stop = {}) {
    return LookupHost(host, 443, config_, stop, Clock::now() + limit);
  }

  twtest::TempDir dir_{"tw-resolve"};
  DnsServer dns_;
  ResolverConfig config_;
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

TEST_F(LookupTest, FailuresReadAsGosDo) {
  ResolvConf("nameserver 127.0.0.1\nsearch corp.test\noptions timeout:1 attempts:1\n");
  dns_.Set("empty.test.", {});                       // the name exists, without addresses
  dns_.Set("broken.test.", {.rcode = 2});            // SERVFAIL
  dns_.Set("broken.test.corp.test.", {.rcode = 3});  // the search list's name does not exist
  dns_.Set("silent.test.", {.never_answer = true});  // every attempt runs out
  dns_.Set("silent.test.corp.test.", {.rcode = 3});
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"nowhere.test", "lookup nowhere.test: no such host"},
      {"empty.test", "lookup empty.test: no such host"},
      {"broken.test", "lookup broken.test: server misbehaving"},
      {"silent.test", "lookup silent.test: i/o timeout"},
      {"not a name", "lookup not a name: no such host"},
  };
  for (const Case& c : cases) {
    auto r = Lookup(c.host);
    ASSERT_FALSE(r.ok()) << c.host;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << c.host;
    EXPECT_EQ(r.error().message(), c.want);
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
  EXPECT_TRUE(missing.error().message().ends_with(": dial tcp: lookup nowhere.test: no such host"))
      << missing.error().message();
}

}  // namespace
}  // namespace tfplugin::net
