/*
 * Runs the real client against a loopback TLS server that plays both the token endpoint and the
 * API, and checks what arrives there and what the client makes of the answers. A test routes its
 * answers, calls the client and then reads the server's request log, in which the token path
 * separates exchanges from API requests. The client is made on first use and keeps its token
 * between calls, so the order of calls and the fake clock decide when an exchange happens. A few
 * tests need no server: they check how the API base is stored, how text is escaped and how errors
 * are judged.
 */
#include "provider/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "provider/api/escape.h"
#include "sandbox/http_server.h"
#include "support/api_testdata.h"
#include "support/fake_clock.h"
#include "support/status_of.h"
#include "support/test_ca.h"

namespace tidewarden::provider::api {
namespace {

namespace base = tfplugin::base;
namespace net = tfplugin::net;
using twtest::StatusOf;
using nlohmann::json;
using sandbox::Fault;
using sandbox::HttpServer;
using sandbox::HttpServerOptions;
using sandbox::ServerReply;
using sandbox::ServerRequest;
using sandbox::TlsConfig;
using twtest::ApiTestdata;
using twtest::ApiTestdataJson;
using namespace std::chrono_literals;

constexpr char kTokenPath[] = "/application/o/token/";
// Contains characters that a form must escape, so each exchange in these tests also exercises the
// escaping.
constexpr char kKey[] = "sa-key a&b=c+d%e/f";

// Compared as a whole set, the names show that no unexpected header was sent. A header sent twice
// appears once here.
std::set<std::string> HeaderNames(const ServerRequest& r) {
  std::set<std::string> names;
  for (const auto& [k, v] : r.headers) names.insert(k);
  return names;
}

// The identity provider and the API on one loopback TLS server, trusted via SSL_CERT_FILE of the
// client's environment seam (no proxy, no SSL_CERT_DIR). The client's own policy is tested on a
// scripted transport in client_policy_test.cpp; these tests hold it together with the real
// HttpClient.
class ClientTest : public ::testing::Test {
 protected:
  // The order matters: the server needs the CA's certificate and key files, and the tests build
  // their URLs from the running server. If an ASSERT fails here, the test framework skips the test
  // body but still calls TearDown.
  void SetUp() override {
    std::string error;
    ca_ = twtest::TestCA::Create(&error);
    ASSERT_TRUE(ca_) << error;
    server_ = std::make_unique<HttpServer>(
        HttpServerOptions{.tls = TlsConfig{ca_->server_cert_file(), ca_->server_key_file()}});
    ASSERT_TRUE(server_->Start(&error)) << error;
    // The default token is fresh for 3600 - 60 = 3540 s, so a test that leaves clock_ alone sees
    // one exchange per client.
    SetTokenReply(200, R"({"access_token":"jwt-1","expires_in":3600,"token_type":"Bearer"})");
    server_->Route("GET", "/api/v1/zones", [](const ServerRequest&) {
      return ServerReply::Json(200, R"({"zones":[{"id":"z1","name":"eu-1","status":"active"}]})");
    });
  }

  void TearDown() override {
    // The client goes first, while the server it may still have a connection to is running.
    client_.reset();
    server_.reset();
  }

  // Changes the answer to later exchanges; a token the client already holds stays in use until it
  // is stale. The handler keeps its own copy of the body, as it outlives this call.
  void SetTokenReply(int status, std::string body) {
    server_->Route("POST", kTokenPath, [status, body](const ServerRequest&) {
      return ServerReply::Json(status, body);
    });
  }

  std::string TokenURL() const { return server_->base_url() + kTokenPath; }

  // Only SSL_CERT_FILE is set.
  base::Getenv Env() const {
    // The path is copied into the function, so it does not depend on the fixture. Every other
    // variable reads as unset, which keeps the proxy settings of the machine out of the tests.
    return [file = ca_->ca_cert_file()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "SSL_CERT_FILE") return file;
      return std::nullopt;
    };
  }

  // Takes both URLs so that a test can break one and keep the other working. The client it returns
  // has an empty token cache and, with no transport given, sends over the network.
  std::shared_ptr<Client> NewTestClient(std::string apiBase, std::string tokenURL,
                                        std::chrono::milliseconds timeout = 30s) {
    return NewClient(
        std::move(apiBase), std::move(tokenURL), kKey,
        ClientOptions{.timeout = timeout, .now = [this] { return clock_.now(); }, .env = Env()});
  }

  // The time-out counts only on the call that creates the client. After client(500ms), a plain
  // client() returns the same client, still with 500 ms.
  Client& client(std::chrono::milliseconds timeout = 30s) {
    if (!client_) client_ = NewTestClient(server_->base_url() + "/api/v1", TokenURL(), timeout);
    return *client_;
  }

  // Counts what the server received, so an exchange that fails before it is sent is not included.
  std::size_t Exchanges() const { return server_->requests("POST", kTokenPath).size(); }

  // The server's log without the exchanges, in the order of arrival.
  std::vector<ServerRequest> APIRequests() const {
    std::vector<ServerRequest> out;
    for (auto& r : server_->requests()) {
      if (r.path != kTokenPath) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<twtest::TestCA> ca_;
  std::unique_ptr<HttpServer> server_;
  twtest::FakeClock clock_;
  std::shared_ptr<Client> client_;
};

// All slashes at the end of the API base go, so "///" becomes empty, because the request paths
// bring their own leading slash. The token URL is posted to as it stands and keeps its slash.
TEST(NewClient, RemovesTrailingSlashesFromTheAPIBaseOnly) {
  const struct {
    const char* base;
    const char* stored;
  } cases[] = {
      {"https://api.example.com/api/v1///", "https://api.example.com/api/v1"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com/a/b", "https://api.example.com/a/b"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // No request is made, so neither host needs to exist.
    auto client = NewClient(c.base, "https://auth.example.com/token/", "k");
    EXPECT_EQ(client->apiBase(), c.stored) << c.base;
    EXPECT_EQ(client->tokenURL(), "https://auth.example.com/token/");
  }
}

// A create's failure leaves the object possibly made exactly when its request may have reached
// the API: the messages are the client's own, as the transport and the exchange write them.
TEST(MayHaveBeenCarriedOut, OnlyFailuresAfterTheRequestWentOut) {
  using base::ErrorKind;
  // The prefix the transport puts before its own words: the method and the full URL.
  const std::string post = "POST https://api.example.com/api/v1/organizations/o/projects: ";
  const struct {
    ErrorKind kind;
    std::string message;
    // True when the request may have reached the server: the connection broke, the answer did not
    // come in time or it could not be decoded. False when no connection was made, the request was
    // not sent, the exchange failed or the call was cancelled.
    bool may;
  } cases[] = {
      {ErrorKind::kTransport,
       post + "connection lost before any answer; not sent again, as the server may have received "
              "it",
       true},
      {ErrorKind::kTransport, post + "read: connection reset by peer", true},
      {ErrorKind::kTransport, post + "unexpected EOF", true},
      {ErrorKind::kTimeout, post + "time-out of 30000 ms exceeded while awaiting headers", true},
      {ErrorKind::kJSON, "decode POST /organizations/o/projects: unexpected end of JSON input",
       true},
      {ErrorKind::kTransport, post + "dial tcp 127.0.0.1:1: connect: connection refused", false},
      {ErrorKind::kTransport, post + "dial tcp: lookup api.example.com: no such host", false},
      {ErrorKind::kTransport, post + "proxyconnect tcp: 403 Forbidden", false},
      {ErrorKind::kTransport, post + "x509: certificate signed by unknown authority", false},
      {ErrorKind::kTransport, post + "net/http: invalid header field value for \"Authorization\"",
       false},
      {ErrorKind::kTimeout,
       "token exchange: POST https://auth.example.com/token/: time-out of 30000 ms exceeded "
       "while awaiting headers",
       false},
      {ErrorKind::kFailed, "token exchange failed: HTTP 401 (revoked key? wrong environment?)",
       false},
      {ErrorKind::kCancelled, post + "request cancelled", false},
  };
  for (const auto& c : cases) {
    // The verdict can rest on nothing but kind and message. Both time-outs in the table have the
    // same kind and differ by the "token exchange: " prefix, so rewording a message in the client
    // or the transport can change the result.
    EXPECT_EQ(MayHaveBeenCarriedOut(base::Error(c.kind, c.message)), c.may) << c.message;
  }
  // A refusal with a status is an answer, so even a 500 counts as not carried out.
  EXPECT_FALSE(MayHaveBeenCarriedOut(APIError{500, "internal"}.ToError()));
}

TEST(Escaping, PathSegmentsAndFormValues) {
  // A slash inside an id becomes %2F and so cannot start a new path segment; the space becomes
  // %20, not +, while : and @ may stay.
  EXPECT_EQ(EscapePathSegment("a/b c:@"), "a%2Fb%20c:@");
  EXPECT_EQ(EscapePathSegment("?#%;,"), "%3F%23%25%3B%2C");
  EXPECT_EQ(EscapePathSegment("$&+=-._~AZaz09"), "$&+=-._~AZaz09");
  // Text outside ASCII is escaped byte by byte: the two UTF-8 bytes C3 A9 give %C3%A9.
  EXPECT_EQ(EscapePathSegment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(EscapePathSegment(""), "");
  // In a form the space turns into +, so a real + has to become %2B or it would be read back as a
  // space.
  EXPECT_EQ(EscapeFormValue("a b&c=d+e%f/g~h.i-j_k"), "a+b%26c%3Dd%2Be%25f%2Fg~h.i-j_k");
  // The characters :, @ and $ stay as they are in a path segment but are escaped in a form value,
  // so the two functions are not interchangeable.
  EXPECT_EQ(EscapeFormValue("\xC3\xA9:@$"), "%C3%A9%3A%40%24");
}

TEST_F(ClientTest, TokenExchangeSendsTheClientCredentialsForm) {
  auto zones = client().Zones({});
  ASSERT_TRUE(zones.ok()) << zones.error().message();

  auto exchanges = server_->requests("POST", kTokenPath);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].body,
            "client_id=zckoqntjdm-bex&client_secret=sa-key+a%26b%3Dc%2Bd%25e%2Ff"
            "&grant_type=client_credentials&scope=profile+tidewarden_api");
  EXPECT_EQ(exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The exact set: the client adds no header of its own, such as User-Agent or Accept.
  EXPECT_EQ(HeaderNames(exchanges[0]),
            (std::set<std::string>{"Host", "Content-Type", "Content-Length"}));

  auto api = APIRequests();
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].path, "/api/v1/zones");
  EXPECT_EQ(api[0].header("Authorization"), "Bearer jwt-1");
  // A GET has no body and therefore neither Content-Type nor Content-Length.
  EXPECT_EQ(HeaderNames(api[0]), (std::set<std::string>{"Host", "Authorization"}));
}

// Only status 200 counts as success here: a 201 with a usable token is refused, although API
// requests accept all of 200 to 299. With status 200, a missing, empty or null token, a lifetime
// that is not a plain integer and any unreadable body all give the same message.
TEST_F(ClientTest, TokenEndpointRefusalsAndUnreadableAnswers) {
  // Complete, this is valid JSON of 1048576 + 19 bytes. It fails because the part within the limit
  // ends inside the string.
  const std::string huge = R"({"access_token":")" + std::string(1 << 20, 'j') + R"("})";
  const std::string kUnexpected = "token exchange: unexpected response";
  const struct {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {201, R"({"access_token":"j","expires_in":3600})",
       "token exchange failed: HTTP 201 (revoked key? wrong environment?)"},
      {400, R"({"error":"invalid_client"})",
       "token exchange failed: HTTP 400 (revoked key? wrong environment?)"},
      {401, "", "token exchange failed: HTTP 401 (revoked key? wrong environment?)"},
      {404, "", "token exchange failed: HTTP 404 (revoked key? wrong environment?)"},
      {500, "<html>oops</html>",
       "token exchange failed: HTTP 500 (revoked key? wrong environment?)"},
      {200, R"({"access_token":"","expires_in":3600})", kUnexpected},
      {200, R"({"access_token":null})", kUnexpected},
      {200, R"({"expires_in":3600})", kUnexpected},
      {200, R"({"access_token":"j","expires_in":"3600"})", kUnexpected},
      {200, R"({"access_token":"j","expires_in":1.5})", kUnexpected},
      {200, R"({"access_token":"j","expires_in":1e3})", kUnexpected},
      {200, R"({"access_token":5})", kUnexpected},
      {200, R"({"access_token":"j"} trailing)", kUnexpected},
      {200, "", kUnexpected},
      {200, "null", kUnexpected},
      {200, "[]", kUnexpected},
      {200, "<html></html>", kUnexpected},
      {200, huge, kUnexpected},  // cut at 1 MiB
  };
  for (const auto& c : cases) {
    // Shortened to 60 characters, or the case of more than 1 MiB would flood the failure output.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    SetTokenReply(c.status, c.body);
    server_->ClearLog();
    // All cases share one client: since a failed exchange caches nothing, each call has to ask the
    // token endpoint again.
    Status st = StatusOf(client().Zones({}));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(st.error().wrapped());
    EXPECT_FALSE(IsNotFound(st.error()));
    EXPECT_TRUE(APIRequests().empty());  // nothing reaches the API without a token
  }
  // A failed exchange leaves nothing behind: the next call exchanges again and succeeds.
  SetTokenReply(200,
                R"({"ACCESS_TOKEN":"jwt-2","Expires_In":3600,"scope":"x","token_type":"mac"})");
  server_->ClearLog();
  // Member names match in any case, and token_type is ignored: although the answer says mac, the
  // token goes out as Bearer.
  ASSERT_TRUE(client().Zones({}).ok());
  EXPECT_EQ(Exchanges(), 1u);
  EXPECT_EQ(APIRequests().at(0).header("Authorization"), "Bearer jwt-2");
}

TEST_F(ClientTest, AStaleTokenIsKeptButNeverUsedAfterAFailedExchange) {
  SetTokenReply(200, R"({"access_token":"old","expires_in":100})");
  ASSERT_TRUE(client().Zones({}).ok());
  clock_.Advance(40s);  // 100 s lifetime less the 60 s margin: stale from here on
  SetTokenReply(503, "");
  auto zones = client().Zones({});
  // The old token is no fallback: once it is stale, a failed exchange fails the whole call.
  ASSERT_FALSE(zones.ok());
  EXPECT_EQ(zones.error().message(),
            "token exchange failed: HTTP 503 (revoked key? wrong environment?)");
  // The one request is that of the first call; the failed exchange let nothing more through.
  EXPECT_EQ(APIRequests().size(), 1u);

  SetTokenReply(200, R"({"access_token":"new","expires_in":100})");
  ASSERT_TRUE(client().Zones({}).ok());
  // Three exchanges: the first token, the refusal with 503 and the renewal.
  EXPECT_EQ(Exchanges(), 3u);
  EXPECT_EQ(APIRequests().back().header("Authorization"), "Bearer new");
}

TEST_F(ClientTest, TransportFailuresOfTheExchangeAreWrapped) {
  // Nothing is expected to listen on port 1, so the exchange fails while connecting, whereas the
  // API base is left working.
  client_ = NewTestClient(server_->base_url() + "/api/v1", "https://127.0.0.1:1/token");
  auto zones = client_->Zones({});
  ASSERT_FALSE(zones.ok());
  const Error& err = zones.error();
  // rfind with position 0 tests for a prefix. What follows is the transport's own wording, which
  // is not fixed here.
  EXPECT_EQ(err.message().rfind("token exchange: POST https://127.0.0.1:1/token: ", 0), 0u)
      << err.message();
  ASSERT_TRUE(err.wrapped());
  EXPECT_EQ(err.cause()->kind(), base::ErrorKind::kTransport);
  // Wrapping adds the prefix and leaves the cause's text unchanged.
  EXPECT_EQ(err.message(), "token exchange: " + err.cause()->message());
  EXPECT_FALSE(IsNotFound(err));

  // A token URL that cannot become a request: that error comes back unchanged.
  client_ = NewTestClient(server_->base_url() + "/api/v1", "https://127.0.0.1/to\nken");
  zones = client_->Zones({});
  ASSERT_FALSE(zones.ok());
  // The line break makes the URL unusable before anything is sent. The kind tells this from a
  // transport failure, and the "token exchange: " prefix is left off.
  EXPECT_EQ(zones.error().kind(), base::ErrorKind::kInvalidRequest);
  EXPECT_FALSE(zones.error().wrapped());
  EXPECT_EQ(zones.error().message().rfind("parse ", 0), 0u) << zones.error().message();
}

TEST_F(ClientTest, CancellationEndsAHungRequestPromptlyAndUnwrapped) {
  // arrived tells the test that the request has reached the handler; release keeps the handler
  // from answering until the test allows it.
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  server_->Route("GET", "/api/v1/organizations", [&arrived, released](const ServerRequest&) {
    // A promise can be set once, so this route must be hit by exactly one request.
    arrived.set_value();
    released.wait();
    return ServerReply::Json(200, "{}");
  });
  std::stop_source stop;
  auto call =
      std::async(std::launch::async, [&] { return client().Organizations(stop.get_token()); });
  // Only now is the request surely in the server's hands, so the stop meets one that is waiting
  // for its answer.
  arrived.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  auto orgs = call.get();
  const auto took = std::chrono::steady_clock::now() - start;
  // The handler is let go after the time is taken, so the call cannot have ended because an answer
  // came.
  release.set_value();
  ASSERT_FALSE(orgs.ok());
  EXPECT_EQ(orgs.error().kind(), base::ErrorKind::kCancelled);
  EXPECT_FALSE(orgs.error().wrapped());
  EXPECT_EQ(orgs.error().message(),
            "GET " + server_->base_url() + "/api/v1/organizations: request cancelled");
  EXPECT_LT(took, 2s);  // far below the 30 s time-out

  // With a cached token a cancelled operation still gets it, then fails to send: the error is
  // the request's own, not the exchange's.
  std::stop_source cancelled;
  // Stopped before the call begins: there is nothing to wait for, and no request for the zones
  // should complete.
  cancelled.request_stop();
  auto zones = client().Zones(cancelled.get_token());
  ASSERT_FALSE(zones.ok());
  EXPECT_EQ(zones.error().kind(), base::ErrorKind::kCancelled);
  EXPECT_EQ(zones.error().message(),
            "GET " + server_->base_url() + "/api/v1/zones: request cancelled");
  // The one exchange was made for Organizations above; its token still serves although this call
  // was cancelled.
  EXPECT_EQ(Exchanges(), 1u);
}

// The counterpart with an empty cache: the stop is met in the exchange, so the error carries its
// prefix and is wrapped.
TEST_F(ClientTest, ACancelledExchangeIsWrapped) {
  std::stop_source cancelled;
  cancelled.request_stop();
  auto zones = client().Zones(cancelled.get_token());
  ASSERT_FALSE(zones.ok());
  EXPECT_EQ(zones.error().kind(), base::ErrorKind::kCancelled);
  EXPECT_EQ(zones.error().message(), "token exchange: POST " + TokenURL() + ": request cancelled");
  EXPECT_TRUE(zones.error().wrapped());
  // The stop was requested beforehand, so the form with the key did not even reach the server.
  EXPECT_EQ(Exchanges(), 0u);
}

TEST_F(ClientTest, ATokenWithALineBreakIsNeverSentAsAHeader) {
  // The raw string holds JSON escapes, which decode to a real carriage return and line feed inside
  // the token. Sent as it is, the token would start a second header line.
  SetTokenReply(200, R"({"access_token":"jwt\r\nX-Injected: yes","expires_in":3600})");
  auto zones = client().Zones({});
  ASSERT_FALSE(zones.ok());
  // The exchange succeeded and the token was accepted; it is the transport that refuses to build
  // the header, so the error belongs to the API request and nothing reaches the API.
  EXPECT_EQ(zones.error().kind(), base::ErrorKind::kTransport);
  EXPECT_FALSE(zones.error().wrapped());
  EXPECT_EQ(zones.error().message(),
            "GET " + server_->base_url() +
                R"(/api/v1/zones: invalid header field value for "Authorization")");
  EXPECT_TRUE(APIRequests().empty());
  EXPECT_EQ(Exchanges(), 1u);
}

TEST_F(ClientTest, TheTimeOutEndsASlowRequest) {
  // Creates the client with its short time-out and also caches a token, so the delay below meets
  // the API request and not an exchange.
  ASSERT_TRUE(client(500ms).Zones({}).ok());
  // 60 s lies far beyond the 500 ms allowed, so the time-out must come first.
  server_->AddFault("GET", "/api/v1/zones", Fault::Delay(60s));
  auto zones = client().Zones({});
  ASSERT_FALSE(zones.ok());
  EXPECT_EQ(zones.error().kind(), base::ErrorKind::kTimeout);
  EXPECT_FALSE(zones.error().wrapped());
}

// A status of success is not enough for an operation that returns data: the body must decode too.
// Even a 204 fails here, because its empty body is no JSON. The error names the method and the
// path without the API base.
TEST_F(ClientTest, SuccessfulAnswersThatDoNotRead) {
  // 4 << 20 is 4194304 bytes. The loop below fills the list to at least 1000 bytes more than that.
  const std::size_t kLimit = 4u << 20;
  std::string big = R"({"zones":[)";
  while (big.size() < kLimit + 1000) big += R"({"id":"z","name":"n","status":"active"},)";
  // Closes the list properly, so the body is valid when read whole and the failure can only come
  // from the cut.
  big += R"({"id":"last"}]})";
  const struct {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {204, "", "decode GET /zones: unexpected end of JSON input"},
      {200, "<html>", "decode GET /zones: invalid character '<' looking for beginning of value"},
      {200, R"({"zones":{}})",
       "decode GET /zones: json: cannot unmarshal object into field zones of type array"},
      {200, R"({"zones":[{"name":1}]})",
       "decode GET /zones: json: cannot unmarshal number 1 into field zones[0].name of type "
       "string"},
      {200, big, "decode GET /zones: unexpected end of JSON input"},  // cut at 4 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server_->Route("GET", "/api/v1/zones",
                   [&c](const ServerRequest&) { return ServerReply::Json(c.status, c.body); });
    auto zones = client().Zones({});
    ASSERT_FALSE(zones.ok());
    EXPECT_EQ(zones.error().message(), c.message);
    EXPECT_EQ(zones.error().kind(), base::ErrorKind::kJSON);
    // The decoder's error is kept as the cause beneath the "decode GET /zones: " prefix.
    EXPECT_TRUE(zones.error().wrapped());
    EXPECT_FALSE(IsNotFound(zones.error()));
  }
}

TEST_F(ClientTest, ReadsRecordsAndEnvelopes) {
  server_->Route("GET", "/api/v1/projects/full", [](const ServerRequest&) {
    // The members ID and Name are written in another case on purpose, and "unknown" and "meta"
    // have no field to go to; neither may stop the record from being read.
    return ServerReply::Json(200, R"({"project":{"ID":"p1","Name":"backups","status":"active",
        "organization_id":"o1","availability_zone_id":"z1","alert_email":"ops@example.com",
        "billing_reference":null,"immutable_storage":true,"retention_days":30,
        "created_at":"2024-01-02T03:04:05Z","unknown":{"x":[1,2]}},"meta":1})");
  });
  server_->Route("GET", "/api/v1/projects/bare", [](const ServerRequest&) {
    return ServerReply::Json(200, R"({"project":{"id":"p2"}})");
  });
  // One pattern serves both ids: captures[0] holds the part matched in brackets and picks the
  // answer.
  server_->Route("GET", "/api/v1/projects/(empty|null)", [](const ServerRequest& r) {
    return ServerReply::Json(200, r.captures[0] == "empty" ? "{}" : R"({"project":null})");
  });
  server_->Route("GET", "/api/v1/organizations", [](const ServerRequest&) {
    return ServerReply::Json(
        200, R"({"organizations":[{"id":"o1","name":"Acme","status":"active","role":"owner"}]})");
  });
  server_->Route("GET", "/api/v1/projects/p1/tokens", [](const ServerRequest&) {
    return ServerReply::Json(200, R"({"tokens":[{"id":"t1","type":"write",
        "operating_system":"linux","is_active":true,"created_at":"c"}]})");
  });
  server_->Route("POST", "/api/v1/projects/p1/tokens", [](const ServerRequest&) {
    return ServerReply::Json(201, R"({"token":{"id":"t2","type":"read","secret":"s3cr3t"}})");
  });

  auto full = client().GetProject({}, "full");
  ASSERT_TRUE(full.ok()) << full.error().message();
  // Two layers: the Result says whether the request succeeded, the optional inside it whether the
  // answer held a project. Both must be checked before **full is read.
  ASSERT_TRUE(full->has_value());
  const Project& p = **full;
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.Name, "backups");
  EXPECT_EQ(p.Status, "active");
  EXPECT_EQ(p.OrganizationID, "o1");
  EXPECT_EQ(p.AvailabilityZoneID, "z1");
  EXPECT_EQ(p.AlertEmail, "ops@example.com");
  // The answer has this member as null, which reads the same as a missing one: no value.
  EXPECT_FALSE(p.BillingReference.has_value());
  EXPECT_TRUE(p.ImmutableStorage);
  EXPECT_EQ(p.RetentionDays, 30);
  EXPECT_EQ(p.CreatedAt, "2024-01-02T03:04:05Z");

  auto bare = client().GetProject({}, "bare");
  ASSERT_TRUE(bare.ok() && bare->has_value());
  EXPECT_FALSE((*bare)->AlertEmail.has_value());
  EXPECT_FALSE((*bare)->RetentionDays.has_value());
  // A plain bool cannot say that it was absent, so a missing member reads as false.
  EXPECT_FALSE((*bare)->ImmutableStorage);

  // A missing and a null project both mean success without a project. It is no error, so the
  // caller has to look at the inner optional.
  for (const char* id : {"empty", "null"}) {
    auto none = client().GetProject({}, id);
    ASSERT_TRUE(none.ok()) << id;
    EXPECT_FALSE(none->has_value()) << id;
  }

  auto orgs = client().Organizations({});
  ASSERT_TRUE(orgs.ok());
  ASSERT_EQ(orgs->size(), 1u);
  EXPECT_EQ((*orgs)[0].Role, "owner");

  auto tokens = client().ListTokens({}, "p1");
  ASSERT_TRUE(tokens.ok());
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].OperatingSystem, "linux");
  EXPECT_TRUE((*tokens)[0].IsActive);

  // The answer has status 201, which counts as success just as 200 does.
  auto created = client().CreateToken({}, "p1", {.Type = "read"});
  ASSERT_TRUE(created.ok() && created->has_value());
  EXPECT_EQ((*created)->Secret, "s3cr3t");

  // A null list, a missing one and a body that is just null all read as an empty list, unlike a
  // body of the wrong type, which fails.
  for (const char* body : {R"({"zones":null})", "{}", "null"}) {
    server_->Route("GET", "/api/v1/zones",
                   [body](const ServerRequest&) { return ServerReply::Json(200, body); });
    auto zones = client().Zones({});
    ASSERT_TRUE(zones.ok()) << body;
    EXPECT_TRUE(zones->empty()) << body;
  }
}

TEST_F(ClientTest, AListWithAMemberOfTheWrongTypeFailsToDecode) {
  // The route is written in escaped form, as the server matches the path the way it was sent.
  server_->Route("GET", "/api/v1/projects/p%2F1/tokens", [](const ServerRequest&) {
    return ServerReply::Json(200, R"({"tokens":[{"id":"t1","is_active":"yes"}]})");
  });
  auto tokens = client().ListTokens({}, "p/1");
  ASSERT_FALSE(tokens.ok());
  // One wrong member fails the whole list instead of skipping the entry. The message gives the
  // place as tokens[0].is_active and shows the id in its escaped form.
  EXPECT_EQ(tokens.error().message(),
            "decode GET /projects/p%2F1/tokens: json: cannot unmarshal string into field "
            "tokens[0].is_active of type bool");
}

TEST_F(ClientTest, RequestBodiesOnTheWire) {
  // One answer holds both a project and a token, so it satisfies every call in the table; the test
  // is about what was sent.
  server_->Route("*", "/api/v1/.*", [](const ServerRequest&) {
    return ServerReply::Json(200, R"({"project":{"id":"p1"},"token":{"id":"t1"}})");
  });
  auto& c = client();
  // An absent optional member of a creation is left out; of an update it goes out as null.
  const struct {
    const char* name;
    std::function<Status()> call;
    const char* method;
    const char* path;
    std::string body;
  } cases[] = {
      {"create, escaped text, members sorted",
       [&] {
         return StatusOf(c.CreateProject({}, "org/1",
                                         {.Name = "a<b>&c\xE2\x80\xA8",
                                          .AvailabilityZoneID = "z1",
                                          .AlertEmail = "ops@example.com",
                                          .RetentionDays = 30}));
       },
       "POST", "/api/v1/organizations/org%2F1/projects",
       R"({"alert_email":"ops@example.com","auto_delete_after_retention":false,)"
       R"("availability_zone_id":"z1","immutable_storage":false,)"
       R"("name":"a\u003cb\u003e\u0026c\u2028","retention_days":30})"},
      {"create, every optional member, empty and zero ones too",
       [&] {
         // Being set decides, not the value: an empty text and a retention of 0 are sent because
         // they were given.
         return StatusOf(c.CreateProject({}, "o",
                                         {.Name = "n",
                                          .AvailabilityZoneID = "z",
                                          .ImmutableStorage = true,
                                          .AutoDeleteAfterRetention = true,
                                          .AlertEmail = "",
                                          .BillingReference = "",
                                          .RetentionDays = 0}));
       },
       "POST", "/api/v1/organizations/o/projects",
       R"({"alert_email":"","auto_delete_after_retention":true,"availability_zone_id":"z",)"
       R"("billing_reference":"","immutable_storage":true,"name":"n","retention_days":0})"},
      {"update with nothing to clear is sent as nulls",
       [&] { return StatusOf(c.UpdateProject({}, "p1", {.Name = "n"})); }, "PATCH",
       "/api/v1/projects/p1", R"({"alert_email":null,"billing_reference":null,"name":"n"})"},
      {"update with texts",
       [&] {
         return StatusOf(
             c.UpdateProject({}, "p1", {.Name = "n", .AlertEmail = "a", .BillingReference = "b"}));
       },
       "PATCH", "/api/v1/projects/p1", R"({"alert_email":"a","billing_reference":"b","name":"n"})"},
      {"token with defaults only",
       [&] {
         return StatusOf(c.CreateToken({}, "p1", {.Type = "write", .OperatingSystem = "Linux"}));
       },
       "POST", "/api/v1/projects/p1/tokens", R"({"operating_system":"Linux","type":"write"})"},
      {"token with every limit, a negative one unchanged",
       [&] {
         // The client checks no ranges: -1 goes out as it is, and a limit of 0 is not taken for an
         // absent one.
         return StatusOf(c.CreateToken({}, "p1",
                                       {.Type = "read",
                                        .OperatingSystem = "Windows",
                                        .UsageCountLimit = 0,
                                        .RateLimitPerMinute = -1,
                                        .RateLimitPerHour = 600}));
       },
       "POST", "/api/v1/projects/p1/tokens",
       R"({"operating_system":"Windows","rate_limit_per_hour":600,"rate_limit_per_minute":-1,)"
       R"("type":"read","usage_count_limit":0})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Leaves this case's request, and no exchange, in the log once the first case has fetched the
    // token.
    server_->ClearLog();
    Status st = tc.call();
    ASSERT_TRUE(st.ok()) << st.error().message();
    const auto api = APIRequests();
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0].method, tc.method);
    EXPECT_EQ(api[0].path, tc.path);
    // Compared as text and not as parsed JSON, so member order, spacing and escapes all count.
    EXPECT_EQ(api[0].body, tc.body);
    EXPECT_EQ(api[0].header("Content-Type"), "application/json");
  }

  // A POST without a body carries no Content-Type.
  server_->ClearLog();
  // Closing sends an empty POST. Content-Length is still sent, as 0, which tells the server that
  // no body follows.
  ASSERT_TRUE(c.CloseProject({}, "p1").ok());
  const auto close = APIRequests().at(0);
  EXPECT_EQ(close.body, "");
  EXPECT_EQ(close.header("Content-Type"), std::nullopt);
  EXPECT_EQ(close.header("Content-Length"), "0");
}

// ---- The recorded answers and bodies of tests/testdata/api, the reference the emulator is held
// against too.

TEST_F(ClientTest, DecodesTheRecordedAnswers) {
  SetTokenReply(200, ApiTestdata("answer_token_exchange.json"));
  // Each key is the method and the path with a space between them; the loop splits it at the first
  // space.
  const std::pair<const char*, const char*> routes[] = {
      {"GET /api/v1/zones", "answer_zones.json"},
      {"GET /api/v1/organizations", "answer_organizations.json"},
      {"GET /api/v1/projects/p1", "answer_project.json"},
      {"GET /api/v1/projects/p1/tokens", "answer_tokens.json"},
      {"POST /api/v1/projects/p1/tokens", "answer_token_created.json"},
  };
  for (const auto& [route, file] : routes) {
    const std::string text(route), answer = ApiTestdata(file);
    const std::size_t space = text.find(' ');
    // The answer is copied into the handler, which is called long after this round of the loop has
    // ended.
    server_->Route(text.substr(0, space), text.substr(space + 1),
                   [answer](const ServerRequest&) { return ServerReply::Json(200, answer); });
  }
  server_->Route("GET", "/api/v1/projects/gone", [](const ServerRequest&) {
    return ServerReply::Json(404, ApiTestdata("answer_error.json"));
  });

  auto zones = client().Zones({});
  ASSERT_TRUE(zones.ok()) << zones.error().message();
  // The expected values come from the same file the server answers with, so a new recording needs
  // no change here as long as its member names stay.
  const json zones_ref = ApiTestdataJson("answer_zones.json")["zones"];
  // Stops the test on a different length, as the loop indexes both lists with the same i.
  ASSERT_EQ(zones->size(), zones_ref.size());
  for (std::size_t i = 0; i < zones->size(); ++i) {
    const Zone& z = (*zones)[i];
    // On a const JSON object, operator[] requires the member to exist, so each name used below
    // must be in the recording.
    const json& ref = zones_ref[i];
    EXPECT_EQ(z.ID, ref["id"]);
    EXPECT_EQ(z.Name, ref["name"]);
    EXPECT_EQ(z.Status, ref["status"]);
    EXPECT_EQ(z.Provider, ref["provider"]);
    EXPECT_EQ(z.LocationCity, ref["location_city"]);
    EXPECT_EQ(z.StorageType, ref["storage_type"]);
  }
  const json token_ref = ApiTestdataJson("answer_token_exchange.json");
  // The token from the recorded exchange is the one that must appear on the first API request.
  EXPECT_EQ(APIRequests().at(0).header("Authorization"),
            "Bearer " + token_ref["access_token"].get<std::string>());

  auto orgs = client().Organizations({});
  ASSERT_TRUE(orgs.ok()) << orgs.error().message();
  const json orgs_ref = ApiTestdataJson("answer_organizations.json")["organizations"];
  ASSERT_EQ(orgs->size(), orgs_ref.size());
  for (std::size_t i = 0; i < orgs->size(); ++i) {
    EXPECT_EQ((*orgs)[i].ID, orgs_ref[i]["id"]);
    EXPECT_EQ((*orgs)[i].Name, orgs_ref[i]["name"]);
    EXPECT_EQ((*orgs)[i].Status, orgs_ref[i]["status"]);
    EXPECT_EQ((*orgs)[i].Role, orgs_ref[i]["role"]);
  }

  auto project = client().GetProject({}, "p1");
  ASSERT_TRUE(project.ok()) << project.error().message();
  ASSERT_TRUE(project->has_value());
  const Project& p = **project;
  const json p_ref = ApiTestdataJson("answer_project.json")["project"];
  EXPECT_EQ(p.ID, p_ref["id"]);
  EXPECT_EQ(p.Name, p_ref["name"]);
  EXPECT_EQ(p.Status, p_ref["status"]);
  EXPECT_EQ(p.OrganizationID, p_ref["organization_id"]);
  EXPECT_EQ(p.AvailabilityZoneID, p_ref["availability_zone_id"]);
  // AlertEmail is optional, so the reference is turned into a plain string first. That conversion
  // throws on null, so the recording must hold a text here, and likewise for billing_reference.
  EXPECT_EQ(p.AlertEmail, p_ref["alert_email"].get<std::string>());
  EXPECT_EQ(p.BillingReference, p_ref["billing_reference"].get<std::string>());
  EXPECT_EQ(p.ImmutableStorage, p_ref["immutable_storage"].get<bool>());
  EXPECT_EQ(p.RetentionDays, p_ref["retention_days"].get<std::int64_t>());
  EXPECT_EQ(p.CreatedAt, p_ref["created_at"]);

  auto tokens = client().ListTokens({}, "p1");
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  const json tokens_ref = ApiTestdataJson("answer_tokens.json")["tokens"];
  ASSERT_EQ(tokens->size(), tokens_ref.size());
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const TokenMeta& t = (*tokens)[i];
    EXPECT_EQ(t.ID, tokens_ref[i]["id"]);
    EXPECT_EQ(t.Type, tokens_ref[i]["type"]);
    EXPECT_EQ(t.OperatingSystem, tokens_ref[i]["operating_system"]);
    EXPECT_EQ(t.IsActive, tokens_ref[i]["is_active"].get<bool>());
    EXPECT_EQ(t.CreatedAt, tokens_ref[i]["created_at"]);
  }

  auto created = client().CreateToken({}, "p1", {.Type = "write", .OperatingSystem = "Linux"});
  ASSERT_TRUE(created.ok()) << created.error().message();
  ASSERT_TRUE(created->has_value());
  const json created_ref = ApiTestdataJson("answer_token_created.json")["token"];
  EXPECT_EQ((*created)->ID, created_ref["id"]);
  EXPECT_EQ((*created)->Type, created_ref["type"]);
  EXPECT_EQ((*created)->Secret, created_ref["secret"]);

  auto gone = client().GetProject({}, "gone");
  ASSERT_FALSE(gone.ok());
  // Recovers the status and the code from the general error; it is checked before use because
  // other errors give no APIError.
  std::optional<APIError> api = AsAPIError(gone.error());
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, ApiTestdataJson("answer_error.json")["error"]);
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_F(ClientTest, IdsAreEscapedAsOnePathSegment) {
  // Serves all the operations below: a null project and an empty list are both successful answers.
  server_->Route("*", "/api/v1/.*", [](const ServerRequest&) {
    return ServerReply::Json(200, R"({"project":null,"tokens":[]})");
  });
  auto& c = client();
  const struct {
    // Reduced to ok() because the operations return different types and only the path is checked.
    std::function<bool()> call;
    const char* path;
  } cases[] = {
      {[&] { return c.GetProject({}, "a/b c:@").ok(); }, "/api/v1/projects/a%2Fb%20c:@"},
      {[&] { return c.GetProject({}, "?#%;,").ok(); }, "/api/v1/projects/%3F%23%25%3B%2C"},
      {[&] { return c.GetProject({}, "..").ok(); }, "/api/v1/projects/.."},
      {[&] { return c.GetProject({}, "").ok(); }, "/api/v1/projects/"},
      {[&] { return c.CloseProject({}, "").ok(); }, "/api/v1/projects//close"},
      {[&] { return c.ListTokens({}, "\xC3\xA9").ok(); }, "/api/v1/projects/%C3%A9/tokens"},
      {[&] { return c.DeleteToken({}, "p 1", "t/2").ok(); }, "/api/v1/projects/p%201/tokens/t%2F2"},
  };
  for (const auto& tc : cases) {
    server_->ClearLog();
    ASSERT_TRUE(tc.call()) << tc.path;
    auto api = APIRequests();
    ASSERT_EQ(api.size(), 1u);
    // Compared still escaped: "t/2" must arrive as t%2F2 and not as two segments. Dots are not
    // resolved and an empty id is not caught, so ".." stays and closing "" asks for
    // projects//close.
    EXPECT_EQ(api[0].path, tc.path);
  }
}

TEST_F(ClientTest, TheAPIBaseAndPathJoinWithOneSlash) {
  // Both slashes have to go: with one left over, the request would ask for /api/v1//zones.
  client_ = NewTestClient(server_->base_url() + "/api/v1//", TokenURL());
  ASSERT_TRUE(client_->Zones({}).ok());
  EXPECT_EQ(APIRequests().at(0).target, "/api/v1/zones");
}

TEST_F(ClientTest, AnyBodyOfASuccessfulCloseOrDeleteIsAccepted) {
  // The last body would fail if it were read as a project, because its id is a number. It shows
  // that these two operations do not decode the answer.
  for (const char* body : {"", "not json", R"({"project":{"id":5}})"}) {
    server_->Route("*", "/api/v1/projects/.*",
                   [body](const ServerRequest&) { return ServerReply::Json(200, body); });
    EXPECT_TRUE(client().CloseProject({}, "p1").ok()) << body;
    EXPECT_TRUE(client().DeleteToken({}, "p1", "t1").ok()) << body;
  }
}

TEST(IsNotFound, OnlyAnUnwrappedAPIErrorWithStatus404) {
  const Error not_found = APIError{404, "gone"}.ToError();
  EXPECT_TRUE(IsNotFound(not_found));
  EXPECT_FALSE(IsNotFound(APIError{410, "gone"}.ToError()));
  // Wrapping keeps the text and the cause but ends the recognition, so a caller must ask
  // IsNotFound before it adds context to an error.
  const Error wrapped = base::Error::Wrap("reading project: ", not_found);
  EXPECT_FALSE(IsNotFound(wrapped));
  EXPECT_EQ(wrapped.message(), "reading project: tidewarden API: HTTP 404 (gone)");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(IsNotFound(*wrapped.cause()));  // the cause is kept, the test does not follow it
  // Decided by the kind of error and its status: text that happens to read HTTP 404 does not
  // count.
  EXPECT_FALSE(IsNotFound(base::Error(base::ErrorKind::kTransport, "HTTP 404")));
  EXPECT_FALSE(IsNotFound(base::Error(base::ErrorKind::kJSON, "decode GET /zones: x")));
}

TEST_F(ClientTest, RefusalsLeaveTheTokenInUse) {
  // Times(1) limits the fault to one request, so the second call gets the normal answer.
  server_->AddFault("GET", "/api/v1/zones", Fault::WithStatus(401, R"({"error":"expired"})").Times(1));
  auto zones = client().Zones({});
  ASSERT_FALSE(zones.ok());
  EXPECT_EQ(zones.error().message(), "tidewarden API: HTTP 401 (expired)");
  // Succeeds with the same token: a 401 neither repeats the request nor drops the token, which is
  // replaced only when its time is up.
  ASSERT_TRUE(client().Zones({}).ok());
  EXPECT_EQ(Exchanges(), 1u);
  for (const auto& r : APIRequests()) EXPECT_EQ(r.header("Authorization"), "Bearer jwt-1");
}

TEST_F(ClientTest, SequentialCallsReuseOneConnection) {
  // The exchange and the hundred requests go to the same host and port, so all 101 can share a
  // connection. More than one accepted would mean that an answer was not read to its end or the
  // connection not kept.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(client().Zones({}).ok());
  EXPECT_EQ(Exchanges(), 1u);
  EXPECT_EQ(server_->connections_accepted(), 1);
  EXPECT_EQ(server_->tls_handshakes(), 1);
}

}  // namespace
}  // namespace tidewarden::provider::api
