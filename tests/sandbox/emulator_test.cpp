// The emulator on a real socket, driven by a plain HTTP client: routing of escaped paths through
// the server, faults, the request log, the control endpoints and TLS.
#include "sandbox/emulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/test_ca.h"

namespace tidewarden::sandbox {
namespace {

using nlohmann::json;

// The secret must be a key the emulator accepts with its default options, since the fixture sets
// none.
constexpr char kForm[] =
    "client_id=zckoqntjdm-bex&client_secret=sandbox-key&grant_type=client_credentials"
    "&scope=profile+tidewarden_api";

// Sends one request exactly as written and reads the answer until the server closes the
// connection; for requests an HTTP library would not send, such as a POST without Content-Length.
std::string RawExchange(int port, const std::string& request) {
  // A failed connection or an incomplete send leaves the answer empty, so the caller's check of
  // the status line fails and no separate error is needed.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test process. The requests are short, so a partial send is treated as a failure and
  // not continued.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // recv returns 0 once the server closes its side. The request therefore has to carry
    // "Connection: close", or the loop would wait for as long as the server keeps the connection
    // open.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  }
  close(fd);
  return answer;
}

// A client that sends paths exactly as given (no re-escaping) and never keeps a connection.
std::unique_ptr<httplib::Client> ClientFor(const std::string& base_url) {
  auto c = std::make_unique<httplib::Client>(base_url);
  c->set_url_encode(false);
  // Both limits are in seconds; a server that hangs fails the test instead of blocking the run.
  c->set_connection_timeout(5);
  c->set_read_timeout(10);
  return c;
}

class EmulatorTest : public ::testing::Test {
 protected:
  // May be called again within a test: the assignment destroys the running emulator and with it
  // its server. The client is rebuilt afterwards, because the base URL is taken from the emulator
  // that has just started.
  void StartWith(EmulatorOptions options) {
    sandbox_ = std::make_unique<Emulator>(std::move(options));
    std::string error;
    ASSERT_TRUE(sandbox_->Start(&error)) << error;
    client_ = ClientFor(sandbox_->base_url());
  }
  // Tests run with the control endpoints on and with time under their own control. The emulator
  // gets only a pointer to the clock.
  void SetUp() override {
    EmulatorOptions o;
    o.clock = &clock_;
    o.control = true;
    StartWith(std::move(o));
  }

  // Makes a new exchange at each call, which adds an entry to the request log and to the count of
  // issued JWTs. Tests that count either of them rely on calling this exactly once.
  std::string Jwt() {
    auto r = client_->Post("/application/o/token/", kForm, "application/x-www-form-urlencoded");
    EXPECT_TRUE(r) << httplib::to_string(r.error());
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body)["access_token"];
  }
  httplib::Headers Bearer() { return {{"Authorization", "Bearer " + Jwt()}}; }

  // Declared before the emulator, which holds a pointer to it. Members are destroyed in reverse
  // order, so the emulator goes while its clock still exists.
  FakeClock clock_;
  std::unique_ptr<Emulator> sandbox_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(EmulatorTest, UrlsPointAtTheTwoEndpoints) {
  EXPECT_EQ(sandbox_->base_url(), "http://127.0.0.1:" + std::to_string(sandbox_->port()));
  EXPECT_EQ(sandbox_->api_url(), sandbox_->base_url() + "/api/v1");
  EXPECT_EQ(sandbox_->token_url(), sandbox_->base_url() + "/application/o/token/");
  EXPECT_GT(sandbox_->port(), 0);
}

TEST_F(EmulatorTest, ServesTheApiWithEscapedIdsKeptWhole) {
  httplib::Headers auth = Bearer();
  // The ids are taken from the emulator's own seed, so this test does not depend on particular
  // values.
  std::string org = sandbox_->AnyOrganizationId();
  json body = {{"name", "n"}, {"availability_zone_id", sandbox_->AnyActiveZoneId()}};
  auto created = client_->Post(("/api/v1/organizations/" + org + "/projects").c_str(), auth,
                               body.dump(), "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  std::string id = json::parse(created->body)["project"]["id"];
  auto got = client_->Get(("/api/v1/projects/" + id).c_str(), auth);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/json");

  // The server must route on the raw path: %2F inside an id may not open a new level.
  Project odd;
  // Put into the store directly, past the API, to get an id that needs escaping.
  odd.id = "a/b c";
  odd.name = "odd";
  odd.organization_id = org;
  sandbox_->store().PutProject(odd);
  auto escaped = client_->Get("/api/v1/projects/a%2Fb%20c/tokens", auth);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->status, 200) << escaped->body;
  // An empty list with status 200 means the project was found under its decoded id; an unknown
  // project would give 404.
  EXPECT_EQ(escaped->body, R"({"tokens":[]})");
  // The same id with a real slash becomes two segments and matches no route.
  auto split = client_->Get("/api/v1/projects/a/b%20c/tokens", auth);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->status, 404);

  // Creation and deletion go through the escaped id as well, so the POST and DELETE routes are
  // held to the raw path too.
  auto token = client_->Post("/api/v1/projects/a%2Fb%20c/tokens", auth,
                             R"({"type":"write","operating_system":"Linux"})", "application/json");
  ASSERT_TRUE(token);
  ASSERT_EQ(token->status, 201) << token->body;
  std::string tid = json::parse(token->body)["token"]["id"];
  auto deleted = client_->Delete(("/api/v1/projects/a%2Fb%20c/tokens/" + tid).c_str(), auth);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_EQ(deleted->body, "");
}

TEST_F(EmulatorTest, RefusesExpiredJwtsWith401) {
  httplib::Headers auth = Bearer();
  auto ok = client_->Get("/api/v1/zones", auth);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Moves the emulator's clock, not real time. The step has to be longer than the default JWT
  // lifetime, as no other lifetime is set here.
  clock_.Advance(std::chrono::seconds(301));
  auto expired = client_->Get("/api/v1/zones", auth);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 401);
  EXPECT_EQ(expired->body, R"({"error":"unauthorized"})");
  // A missing header is refused with the same status as an expired JWT.
  auto none = client_->Get("/api/v1/zones");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
}

TEST_F(EmulatorTest, FaultsApplyPerRouteAndRunOut) {
  httplib::Headers auth = Bearer();
  // The JWT was fetched before any fault was set. Times(1) makes the fault answer a single
  // matching request: the first GET below gets 503 and the second the normal answer.
  sandbox_->AddFault("GET", "/api/v1/zones",
                     Fault::WithStatus(503, R"({"error":"maintenance"})").Times(1));
  // AddFault takes a regular expression; LiteralPath turns a path into one that matches just that
  // path. The match is made on the raw path, so %2F stays escaped in it.
  sandbox_->AddFault("GET", Emulator::LiteralPath("/api/v1/projects/a%2Fb"),
                     Fault::WithStatus(500, "<html>").Times(1));

  auto orgs = client_->Get("/api/v1/organizations", auth);
  ASSERT_TRUE(orgs);
  EXPECT_EQ(orgs->status, 200) << "a fault on another route must not apply";
  auto first = client_->Get("/api/v1/zones", auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, R"({"error":"maintenance"})");
  auto second = client_->Get("/api/v1/zones", auth);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);

  // No project with this id exists, so the 500 can only come from the fault; the API itself would
  // answer 404.
  auto literal = client_->Get("/api/v1/projects/a%2Fb", auth);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->status, 500);

  // Set without Times(1), so the test clears it before it asks for another JWT from the same
  // endpoint.
  sandbox_->AddFault("POST", "/application/o/token/", Fault::Reset());
  auto reset = client_->Post("/application/o/token/", kForm, "application/x-www-form-urlencoded");
  EXPECT_FALSE(reset) << "a reset connection gives no answer";
  sandbox_->ClearFaults();
  EXPECT_FALSE(Jwt().empty());
}

// The faults the client's failure tests lean on, each through the control endpoint's form.
TEST_F(EmulatorTest, FaultsThatCarryTheRequestOutOrShapeTheAnswer) {
  httplib::Headers auth = Bearer();
  // An ASSERT inside a lambda leaves only the lambda: a refused fault is recorded as a failure,
  // but the test goes on.
  auto fault = [&](const std::string& body) {
    auto r = client_->Post("/_sandbox/faults", body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204) << body;
  };
  // The reference answer, taken before any fault is set; the padded and trickled answers are
  // compared with it.
  auto zones = client_->Get("/api/v1/zones", auth);
  ASSERT_TRUE(zones);
  const std::string normal = zones->body;

  // Carried out, then no answer at all.
  const std::string org = sandbox_->AnyOrganizationId();
  // The ".*" covers both the organization id and the "/projects" behind it.
  fault(R"({"kind":"drop_answer","method":"POST","path":"/api/v1/organizations/.*","times":1})");
  json body = {{"name", "n"}, {"availability_zone_id", sandbox_->AnyActiveZoneId()}};
  auto dropped = client_->Post(("/api/v1/organizations/" + org + "/projects").c_str(), auth,
                               body.dump(), "application/json");
  EXPECT_FALSE(dropped) << "no answer";
  // Read from the store, as the client had no answer to learn it from: the project exists although
  // the call looked like a failure.
  EXPECT_EQ(sandbox_->store().Projects().size(), 1u);

  // Valid JSON of exactly the size asked for.
  fault(R"({"kind":"pad","path":"/api/v1/zones","bytes":5000,"times":1})");
  // The fault names no method and still applies to this GET.
  auto padded = client_->Get("/api/v1/zones", auth);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->body.size(), 5000u);
  json parsed = json::parse(padded->body, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  // Only the zones are compared, which leaves open where the padding goes as long as the result
  // parses and the zones are unchanged.
  EXPECT_EQ(parsed["zones"], json::parse(normal)["zones"]);

  // The normal answer, only slowly.
  fault(R"({"kind":"trickle","path":"/api/v1/zones","delay_ms":1,"times":1})");
  auto trickled = client_->Get("/api/v1/zones", auth);
  ASSERT_TRUE(trickled);
  // Compared as text, so slow delivery may neither lose nor reorder a byte.
  EXPECT_EQ(trickled->body, normal);

  // A redirect back to where the request went, query included.
  fault(R"({"kind":"redirect","path":"/api/v1/zones","times":1})");
  // The client does not follow redirects by default, so the 302 itself can be examined. The
  // fault's path has no query and still matches: the query is not part of what the pattern is held
  // against.
  auto looped = client_->Get("/api/v1/zones?x=1", auth);
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->status, 302);
  EXPECT_EQ(looped->get_header_value("Location"), "/api/v1/zones?x=1");
}

TEST_F(EmulatorTest, LogsRequestsButNotControlCalls) {
  // Must come before Bearer(), whose token exchange is expected as entry 0 of the log.
  sandbox_->ClearRequests();
  httplib::Headers auth = Bearer();
  // The project does not exist; a request that is refused is logged all the same.
  auto r = client_->Patch("/api/v1/projects/p%20q", auth, R"({"name":"x"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // Sent between the request above and the reading of the log, so it would show as a third entry
  // if control calls were logged.
  ASSERT_TRUE(client_->Get("/_sandbox/state"));

  std::vector<ServerRequest> log = sandbox_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/application/o/token/");
  EXPECT_EQ(log[0].body, kForm);
  EXPECT_EQ(log[1].method, "PATCH");
  // The path is kept as it was sent: "%20" is not decoded to a space.
  EXPECT_EQ(log[1].path, "/api/v1/projects/p%20q");
  EXPECT_EQ(log[1].body, R"({"name":"x"})");
  // auth holds a single header, so begin() is the Authorization line sent above. The next check
  // looks a header up in lower case, so names match in any case.
  EXPECT_EQ(log[1].header("Authorization"), auth.begin()->second);
  EXPECT_EQ(log[1].header("content-type"), "application/json");
  EXPECT_EQ(sandbox_->requests("PATCH", "/api/v1/projects/p%20q").size(), 1u);
}

TEST_F(EmulatorTest, ControlEndpointsChangeStateAndFaults) {
  // Both records are made past HTTP, so the log and the JWT count that are checked at the end hold
  // nothing of this preparation.
  std::string pid = sandbox_->NewProject("p").id;
  ASSERT_FALSE(pid.empty());
  std::string tid = sandbox_->store().CreateToken(pid, {"write", "Linux", {}, {}, {}}).value().id;

  struct Step {
    std::string method, path, body;
    int status;
  };
  // The steps run in order and build on each other: the second deletion of the token gives 404
  // because the first one worked. Of the refused faults, "(" is not a valid regular expression,
  // "explode" is no known kind, and a method of 7 is not a string. The fault on the organizations
  // stays in place for the GET after the loop.
  std::vector<Step> steps = {
      {"POST", "/_sandbox/projects/" + pid + "/status", R"({"status":"closing"})", 204},
      {"POST", "/_sandbox/projects/nope/status", R"({"status":"closed"})", 404},
      {"POST", "/_sandbox/projects/" + pid + "/status", R"({"state":"x"})", 400},
      {"DELETE", "/_sandbox/tokens/" + tid, "", 204},
      {"DELETE", "/_sandbox/tokens/" + tid, "", 404},
      {"POST", "/_sandbox/zones/" + sandbox_->AnyActiveZoneId() + "/status",
       R"({"status":"maintenance"})", 204},
      {"POST", "/_sandbox/faults",
       R"({"method":"GET","path":"/api/v1/organizations","status":502,"body":"{}","times":1})",
       204},
      {"POST", "/_sandbox/faults", R"({"path":"(","status":500})", 400},
      {"POST", "/_sandbox/faults", R"({"kind":"explode","path":"/x"})", 400},
      {"POST", "/_sandbox/faults", R"({"method":7,"path":"/x"})", 400},
      {"POST", "/_sandbox/nothing", "", 404},
  };
  for (const Step& s : steps) {
    // The request is put together by hand because the method varies by row; send() takes any of
    // them.
    httplib::Request req;
    req.method = s.method;
    req.path = s.path;
    req.body = s.body;
    if (!s.body.empty()) req.set_header("Content-Type", "application/json");
    auto r = client_->send(req);
    ASSERT_TRUE(r) << s.path;
    EXPECT_EQ(r->status, s.status)
        << s.method << " " << s.path << " " << s.body << " -> " << r->body;
  }
  // The status set by the first step still stands, so the refused third step changed nothing.
  EXPECT_EQ(sandbox_->store().FindProject(pid)->status, "closing");
  EXPECT_TRUE(sandbox_->store().Tokens().empty());
  // Entry 0 is the zone that AnyActiveZoneId() named while the table was built, before any step
  // had run.
  EXPECT_EQ(sandbox_->store().ListZones()[0].status, "maintenance");

  // The first exchange of this test: it becomes entry 0 of the log and the one JWT counted below.
  httplib::Headers auth = Bearer();
  auto faulted = client_->Get("/api/v1/organizations", auth);
  ASSERT_TRUE(faulted);
  // This uses up the fault's single use. The next call to the same route is therefore answered by
  // the API, and its 401 comes from the expired JWT.
  EXPECT_EQ(faulted->status, 502);

  auto expire = client_->Post("/_sandbox/jwts/expire", "", "application/json");
  ASSERT_TRUE(expire);
  EXPECT_EQ(expire->status, 204);
  auto refused = client_->Get("/api/v1/organizations", auth);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  auto state = client_->Get("/_sandbox/state");
  ASSERT_TRUE(state);
  json s = json::parse(state->body);
  EXPECT_EQ(s["projects"][0]["status"], "closing");
  // An expired JWT still counts as issued.
  EXPECT_EQ(s["jwts_issued"], 1);
  auto log = client_->Get("/_sandbox/requests");
  ASSERT_TRUE(log);
  json requests = json::parse(log->body)["requests"];
  ASSERT_EQ(requests.size(), 3u);  // token, faulted list, refused list
  // Entry 1 is the faulted request, so requests answered by a fault are logged as well.
  EXPECT_EQ(requests[1]["target"], "/api/v1/organizations");
  // The control endpoint empties the same log that requests() reads.
  ASSERT_TRUE(client_->Delete("/_sandbox/requests"));
  EXPECT_TRUE(sandbox_->requests().empty());
}

TEST_F(EmulatorTest, ControlEndpointsAreOffUnlessAskedFor) {
  // Replaces the fixture's emulator, which has the control endpoints on, by one with default
  // options.
  StartWith(EmulatorOptions{});
  auto r = client_->Get("/_sandbox/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The 404 has to name the option that turns the endpoints on, so that it is not mistaken for a
  // mistyped path.
  EXPECT_NE(r->body.find("start tidewarden-sandbox with --control"), std::string::npos) << r->body;
  // The pattern ".*" would match any path. Had the fault been taken despite the 404, the exchange
  // at the end would fail with 500.
  auto f = client_->Post("/_sandbox/faults", R"({"path":".*","status":500})", "application/json");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 404);
  EXPECT_FALSE(Jwt().empty());
}

TEST_F(EmulatorTest, ControlCallsWithoutABodyNeedNone) {
  // As curl sends them without -d: no Content-Length, no body.
  for (const char* call : {"POST /_sandbox/jwts/expire", "DELETE /_sandbox/faults",
                           "DELETE /_sandbox/requests", "POST /_sandbox/projects"}) {
    // The blank line ends the header, and nothing follows it. "Connection: close" lets RawExchange
    // see the end of the answer.
    std::string answer =
        RawExchange(sandbox_->port(),
                    std::string(call) + " HTTP/1.1\r\nHost: sandbox\r\nConnection: close\r\n\r\n");
    // rfind with position 0 tests for a prefix, and "20" accepts 200, 201 and 204 alike. An empty
    // answer from a failed connection does not match.
    EXPECT_EQ(answer.rfind("HTTP/1.1 20", 0), 0u) << call << " -> " << answer;
  }
  ASSERT_EQ(sandbox_->store().Projects().size(), 1u) << "POST /_sandbox/projects made one";
  // Without a body the project gets this default name.
  EXPECT_EQ(sandbox_->store().Projects()[0].name, "created-outside-terraform");
}

TEST_F(EmulatorTest, RefusedControlCallsSayWhatWasWrong) {
  std::string pid = sandbox_->NewProject("p").id;
  // A row gives the exact error code but only a part of the message, so the wording around it can
  // change. The zone name "DE01-1" differs from a seeded one in case alone and must not be found.
  // The conflict row reuses the id of the project made above.
  const struct {
    std::string method, path, body;
    int status;
    std::string error, message_part;
  } cases[] = {
      {"POST", "/_sandbox/projects/" + pid + "/status", "", 400, "invalid_body", "{\"status\""},
      {"POST", "/_sandbox/projects/" + pid + "/status", R"({"state":"x"})", 400, "invalid_status",
       "\"status\" (a string) is required"},
      {"POST", "/_sandbox/projects/nope/status", R"({"status":"closed"})", 404, "not_found",
       "no project has the id \"nope\""},
      {"DELETE", "/_sandbox/tokens/nope", "", 404, "not_found", "no token has the id \"nope\""},
      {"POST", "/_sandbox/faults", "[]", 400, "invalid_body", "must be a JSON object"},
      {"POST", "/_sandbox/faults", R"({"status":500})", 400, "invalid_fault", "\"path\""},
      {"POST", "/_sandbox/faults", R"({"path":"/x","times":"once"})", 400, "invalid_fault",
       "\"times\" must be an integer"},
      {"POST", "/_sandbox/faults", R"({"kind":"explode","path":"/x"})", 400, "invalid_fault",
       "unknown \"kind\" \"explode\""},
      {"POST", "/_sandbox/faults", R"({"path":"(","status":500})", 400, "invalid_path_pattern",
       "not a regular expression"},
      {"POST", "/_sandbox/projects", R"({"immutable_storage":"yes"})", 400,
       "invalid_immutable_storage", "must be true or false"},
      {"POST", "/_sandbox/projects", R"({"availability_zone":"DE01-1"})", 422, "zone_not_found",
       "no zone is named \"DE01-1\""},
      {"POST", "/_sandbox/projects", R"({"availability_zone":"ch01-1"})", 422, "zone_not_active",
       "not active"},
      {"POST", "/_sandbox/projects", R"({"organization_id":"nope"})", 404, "organization_not_found",
       "organization_id"},
      {"POST", "/_sandbox/projects", R"({"id":")" + pid + R"("})", 409, "project_exists", pid},
      {"GET", "/_sandbox/projects", "", 404, "unknown_control_call", "GET /_sandbox/projects"},
      {"POST", "/_sandbox/nothing", "", 404, "unknown_control_call", "sandbox/README.md"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = c.body;
    // The header is set only when there is a body, so the rows without one are not refused for
    // their content type.
    if (!c.body.empty()) req.set_header("Content-Type", "application/json");
    auto r = client_->send(req);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body;
    // Parsed without exceptions, and checked to be an object before value() is called, because
    // value() throws on anything else. The failure message then shows the raw answer.
    json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.method << " " << c.path << " -> " << r->body;
    EXPECT_EQ(body.value("error", ""), c.error) << c.path << " " << c.body;
    EXPECT_NE(body.value("message", "").find(c.message_part), std::string::npos)
        << c.method << " " << c.path << " " << c.body << " -> " << r->body;
  }
  // The one project is the "p" made at the start.
  EXPECT_EQ(sandbox_->store().Projects().size(), 1u) << "no refused call made a project";
}

TEST_F(EmulatorTest, ControlCallCreatesAProjectAsIfInThePortal) {
  auto r =
      client_->Post("/_sandbox/projects",
                    R"({"id":"8d3f6a1c-2b4e-4f7a-9c5d-1e0b7a6f3c28","name":"made-in-the-portal",)"
                    R"("availability_zone":"de01-2","immutable_storage":true,)"
                    R"("retention_days":14,"auto_delete_after_retention":false})",
                    "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  json answer = json::parse(r->body)["project"];
  EXPECT_EQ(answer["id"], "8d3f6a1c-2b4e-4f7a-9c5d-1e0b7a6f3c28");
  EXPECT_EQ(answer["status"], "active");

  // The API then serves it like any other project.
  auto got = client_->Get("/api/v1/projects/8d3f6a1c-2b4e-4f7a-9c5d-1e0b7a6f3c28", Bearer());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  json p = json::parse(got->body)["project"];
  EXPECT_EQ(p["name"], "made-in-the-portal");
  EXPECT_EQ(p["availability_zone_id"], "9c4e7a12-6f8b-4d05-a3c9-1e2b4f6d8a03");  // de01-2
  // The call gave no organization, so the project went to the one that AnyOrganizationId()
  // returns.
  EXPECT_EQ(p["organization_id"], sandbox_->AnyOrganizationId());
  EXPECT_EQ(p["immutable_storage"], true);
  EXPECT_EQ(p["retention_days"], 14);
  // The API does not report it; the sandbox's state shows it.
  EXPECT_FALSE(p.contains("auto_delete_after_retention")) << p;
  // The setting is stored as an explicit false, and the state output below reports the same value.
  EXPECT_EQ(sandbox_->store().Projects()[0].auto_delete_after_retention, false);
  auto state = client_->Get("/_sandbox/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(json::parse(state->body)["projects"][0]["auto_delete_after_retention"], false);
  EXPECT_EQ(sandbox_->store().Projects().size(), 1u);
  EXPECT_EQ(sandbox_->requests().size(), 2u) << "the token and the GET; control calls stay out";
}

TEST(EmulatorStopTest, StopRightAfterStartEndsPromptly) {
  auto begin = std::chrono::steady_clock::now();
  // A stop that arrives while the server is still starting depends on timing, so one round could
  // miss it; twenty make it likelier to show. The limit below covers all the rounds together.
  for (int i = 0; i < 20; ++i) {
    Emulator sandbox;
    ASSERT_TRUE(sandbox.Start());
  }  // each destructor stops its server; a lost stop request would hang here
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST_F(EmulatorTest, RefusesToStartOnAPortInUse) {
  EmulatorOptions o;
  // The fixture's emulator is still listening on this port while the second one tries to start.
  o.port = sandbox_->port();
  Emulator second(o);
  std::string error;
  // Start reports the failure through its result and fills in the error text; it does not throw or
  // pick another port.
  EXPECT_FALSE(second.Start(&error));
  EXPECT_FALSE(error.empty());
}

TEST(EmulatorTlsTest, ServesHttpsWithTheGivenCertificate) {
  std::string error;
  std::unique_ptr<twtest::TestCA> ca = twtest::TestCA::Create(&error);
  ASSERT_NE(ca, nullptr) << error;
  EmulatorOptions o;
  // The certificate file comes first, then its private key.
  o.tls = TlsConfig{ca->server_cert_file(), ca->server_key_file()};
  Emulator sandbox(o);
  ASSERT_TRUE(sandbox.Start(&error)) << error;
  // rfind with position 0 checks that the URL begins with https and the loopback address. The
  // certificate has to be valid for that address, because the client below verifies it.
  EXPECT_EQ(sandbox.token_url().rfind("https://127.0.0.1:", 0), 0u) << sandbox.token_url();

  httplib::Client client(sandbox.base_url());
  // The client is given the test CA to check the server against. With verification on, the request
  // succeeds only if the emulator presents the certificate it was given.
  client.set_ca_cert_path(ca->ca_cert_file().c_str());
  client.enable_server_certificate_verification(true);
  auto r = client.Post("/application/o/token/", kForm, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);

  // The same port addressed without TLS: the call must end without any HTTP answer, so not even an
  // error status or a redirect is served in the clear.
  httplib::Client plain("http://127.0.0.1:" + std::to_string(sandbox.port()));
  EXPECT_FALSE(plain.Get("/api/v1/zones")) << "no plain HTTP on a TLS port";
}

}  // namespace
}  // namespace tidewarden::sandbox
