#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tfplugin::net {
namespace {

// What Go's url.Parse makes of a URL, field by field, or its error text. The expectations were
// taken from Go's own answers; where ours differ on purpose (a password in a quoted URL is
// redacted), the row says so.
TEST(ParseURL, ReadsURLsAsGoDoes) {
  struct Case {
    std::string raw{};
    std::string error{};  // empty: parses
    std::string scheme{}, user{}, password{}, host{}, hostname{}, port{}, path{}, query{},
        fragment{}, uri{};
    bool has_user = false, has_password = false;
  };
  const Case cases[] = {
      // Userinfo: the last '@' ends it; '@' escaped or not, '/' cuts the authority short.
      {.raw = "https://user:p%40ss@api.example.test/v1?x=1#frag",
       .scheme = "https",
       .user = "user",
       .password = "p@ss",
       .host = "api.example.test",
       .hostname = "api.example.test",
       .path = "/v1",
       .query = "x=1",
       .fragment = "frag",
       .uri = "/v1?x=1",
       .has_user = true,
       .has_password = true},
      {.raw = "https://us@er:pa@ss@host/path",
       .scheme = "https",
       .user = "us@er",
       .password = "pa@ss",
       .host = "host",
       .hostname = "host",
       .path = "/path",
       .uri = "/path",
       .has_user = true,
       .has_password = true},
      {.raw = "http://a@b@c/",
       .scheme = "http",
       .user = "a@b",
       .host = "c",
       .hostname = "c",
       .path = "/",
       .uri = "/",
       .has_user = true},
      // Go quotes "user:pa" here; the password is redacted in ours.
      {.raw = "http://user:pa/ss@host/",
       .error = R"(parse "http://user:xxxxx@host/": invalid port ":pa" after host)"},
      {.raw = "http://us er:pw@host/",
       .error = R"(parse "http://us er:xxxxx@host/": net/url: invalid userinfo)"},
      {.raw = "http://user:p%zzw@host/",
       .error = R"(parse "http://user:xxxxx@host/": invalid URL escape "%zz")"},
      {.raw = "http://user:secret@[::1/",
       .error = R"(parse "http://user:xxxxx@[::1/": missing ']' in host)"},
      // IPv6, with and without a port, with a zone.
      {.raw = "http://[::1]/x",
       .scheme = "http",
       .host = "[::1]",
       .hostname = "::1",
       .path = "/x",
       .uri = "/x"},
      {.raw = "http://[::1]:8080/x",
       .scheme = "http",
       .host = "[::1]:8080",
       .hostname = "::1",
       .port = "8080",
       .path = "/x",
       .uri = "/x"},
      {.raw = "http://[::1]:/",
       .scheme = "http",
       .host = "[::1]:",
       .hostname = "::1",
       .path = "/",
       .uri = "/"},
      {.raw = "http://[fe80::1%25en0]:8080/",
       .scheme = "http",
       .host = "[fe80::1%en0]:8080",
       .hostname = "fe80::1%en0",
       .port = "8080",
       .path = "/",
       .uri = "/"},
      {.raw = "http://[::1", .error = R"(parse "http://[::1": missing ']' in host)"},
      {.raw = "http://[::1]x/", .error = R"(parse "http://[::1]x/": invalid port "x" after host)"},
      // Ports.
      {.raw = "http://host:port/",
       .error = R"(parse "http://host:port/": invalid port ":port" after host)"},
      {.raw = "http://host:/path",
       .scheme = "http",
       .host = "host:",
       .hostname = "host",
       .path = "/path",
       .uri = "/path"},
      {.raw = "http://host:99999/",
       .scheme = "http",
       .host = "host:99999",
       .hostname = "host",
       .port = "99999",
       .path = "/",
       .uri = "/"},
      // '#' and '?' in odd places.
      {.raw = "http://host?q#f",
       .scheme = "http",
       .host = "host",
       .hostname = "host",
       .query = "q",
       .fragment = "f",
       .uri = "/?q"},
      {.raw = "http://host#f?q",
       .scheme = "http",
       .host = "host",
       .hostname = "host",
       .fragment = "f?q",
       .uri = "/"},
      {.raw = "http://host/p?",
       .scheme = "http",
       .host = "host",
       .hostname = "host",
       .path = "/p",
       .uri = "/p?"},
      {.raw = "http://host/p?a?b",
       .scheme = "http",
       .host = "host",
       .hostname = "host",
       .path = "/p",
       .query = "a?b",
       .uri = "/p?a?b"},
      {.raw = "http://host/#%zz", .error = R"(parse "http://host/#%zz": invalid URL escape "%zz")"},
      {.raw = "http://user:pass@host#%zz",
       .error = R"(parse "http://user:xxxxx@host#%zz": invalid URL escape "%zz")"},
      // The scheme: lowered; the host keeps its case.
      {.raw = "HTTPS://API.Example.TEST/Zones",
       .scheme = "https",
       .host = "API.Example.TEST",
       .hostname = "API.Example.TEST",
       .path = "/Zones",
       .uri = "/Zones"},
      {.raw = ":foo", .error = R"(parse ":foo": missing protocol scheme)"},
      {.raw = "1http://x/",
       .error = R"(parse "1http://x/": first path segment in URL cannot contain colon)"},
      {.raw = "cache_object:foo/bar",
       .error = R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      // Escapes: the host may escape only non-ASCII bytes; the path is sent as Go sends it.
      {.raw = "http://h%41st/", .error = R"(parse "http://h%41st/": invalid URL escape "%41")"},
      {.raw = "http://ho st/",
       .error = R"(parse "http://ho st/": invalid character " " in host name)"},
      {.raw = "http://host/a%zz", .error = R"(parse "http://host/a%zz": invalid URL escape "%zz")"},
      {.raw = "http://host/a%2", .error = R"(parse "http://host/a%2": invalid URL escape "%2")"},
      {.raw = "http://host/a%2Fb",
       .scheme = "http",
       .host = "host",
       .hostname = "host",
       .path = "/a/b",
       .uri = "/a%2Fb"},
      {.raw = "http://host/a b",
       .scheme = "http",
       .host = "host",
       .hostname = "host",
       .path = "/a b",
       .uri = "/a%20b"},
      {.raw = "http://x/a\"b<c>",
       .scheme = "http",
       .host = "x",
       .hostname = "x",
       .path = "/a\"b<c>",
       .uri = "/a%22b%3Cc%3E"},
      {.raw = "http://host/\xc3\xa9",
       .scheme = "http",
       .host = "host",
       .hostname = "host",
       .path = "/\xc3\xa9",
       .uri = "/%C3%A9"},
      {.raw = "http://x/a\nb",
       .error = R"(parse "http://x/a\nb": net/url: invalid control character in URL)"},
      {.raw = "http://x/\x7f",
       .error = R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {.raw = "http://x/#a\nb",
       .scheme = "http",
       .host = "x",
       .hostname = "x",
       .path = "/",
       .fragment = "a\nb",
       .uri = "/"},
      // No host: these parse, and a request to them fails later.
      {.raw = "http:/x://y/", .scheme = "http", .path = "/x://y/", .uri = "/x://y/"},
      {.raw = "http:///path", .scheme = "http", .path = "/path", .uri = "/path"},
      {.raw = "http://", .scheme = "http", .uri = "/"},
      {.raw = "http:x", .scheme = "http", .uri = "x"},
      {.raw = "", .uri = "/"},
      {.raw = "//host/path", .host = "host", .hostname = "host", .path = "/path", .uri = "/path"},
      {.raw = "/relative?x#y",
       .path = "/relative",
       .query = "x",
       .fragment = "y",
       .uri = "/relative?x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<URL> u = ParseURL(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().kind(), base::ErrorKind::kInvalidRequest);
      EXPECT_EQ(u.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->username.has_value(), c.has_user);
    EXPECT_EQ(u->username.value_or(""), c.user);
    EXPECT_EQ(u->password.has_value(), c.has_password);
    EXPECT_EQ(u->password.value_or(""), c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->RequestURI(), c.uri);
  }
}

TEST(ParseURL, ResolvesReferencesAsGoDoes) {
  const URL base = ParseURL("https://api.example.test/api/v1/zones?x=1").value();
  const struct {
    std::string ref, host, uri;
  } cases[] = {
      {"/login", "api.example.test", "/login"},
      {"other", "api.example.test", "/api/v1/other"},
      {"../up", "api.example.test", "/api/up"},
      {"?q=2", "api.example.test", "/api/v1/zones?q=2"},
      {"", "api.example.test", "/api/v1/zones?x=1"},
      {"//elsewhere.test/p", "elsewhere.test", "/p"},
      {"a/./b/../../c", "api.example.test", "/api/v1/c"},
      {"../../../../x", "api.example.test", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const URL resolved = ResolveReference(base, ParseURL(c.ref).value());
    EXPECT_EQ(resolved.scheme, "https");
    EXPECT_EQ(resolved.host, c.host);
    EXPECT_EQ(resolved.RequestURI(), c.uri);
  }
  const URL plain = ResolveReference(base, ParseURL("http://plain.test/").value());
  EXPECT_EQ(plain.scheme, "http");
  EXPECT_EQ(plain.host, "plain.test");
}

TEST(RedactPassword, HidesThePasswordOnly) {
  const struct {
    std::string raw, shown;
  } cases[] = {
      {"https://user:secret@proxy:3128", "https://user:xxxxx@proxy:3128"},
      {"https://user@proxy:3128", "https://user@proxy:3128"},
      {"https://user:@proxy/", "https://user:xxxxx@proxy/"},
      {"https://api.example.test/a:b@c", "https://api.example.test/a:b@c"},
      {"http://u:p@ss@host/", "http://u:xxxxx@host/"},
      // Not a URL, but the userinfo is still plain to see.
      {"http://user:pa/ss@host/", "http://user:xxxxx@host/"},
      {"http://user:s3cret@[::1/", "http://user:xxxxx@[::1/"},
      // A proxy written without a scheme.
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPassword(c.raw), c.shown) << c.raw;
}

}  // namespace
}  // namespace tfplugin::net
