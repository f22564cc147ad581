/*
 * Sends requests straight into the Api handler in memory, with no socket, and checks the status,
 * error code and JSON of the replies. One FakeClock feeds both the Store and the Auth, and the Api
 * works on those same two objects, so a test can move time, plant a record or verify a JWT beside
 * the API and see the effect in its answers. The fixture first gets a JWT from Auth, and its Call
 * helper then attaches that JWT to requests under /api/v1. Tests of the token endpoint or of bad
 * credentials build their requests by hand instead.
 */
#include "sandbox/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sandbox/util.h"

namespace tidewarden::sandbox {
namespace {

using nlohmann::json;

// Both ids must match the first organization and the first zone of DefaultSeed(): the catalogue
// test compares entry 0 of each list with them. The zone must also be active there, or creating a
// project in it would be refused with 422.
constexpr char kOrg[] = "3f6c2b8e-4a1d-4f9e-b7c5-0d2e8a6f1c90";
constexpr char kZone[] = "5b1f0c9e-2d3a-4c6b-9e1f-0a7d3c5e8b21";

class ApiTest : public ::testing::Test {
 protected:
  // Exchanges the key with Auth directly, so the tests under /api/v1 do not depend on the form
  // parsing of the token endpoint. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    Result<Grant> g = auth_.Exchange({{"client_id", std::string(kClientId)},
                                      {"client_secret", "sandbox-key"},
                                      {"grant_type", "client_credentials"},
                                      {"scope", std::string(kGrantedScope)}});
    ASSERT_TRUE(g.ok());
    jwt_ = g.value().access_token;
  }

  // The target is appended unchanged, so escapes such as %2F and a query string reach Handle
  // undecoded, and an empty target asks for "/api/v1" itself.
  ServerReply Call(std::string method, std::string target, std::string body = "",
                   std::string content_type = "application/json") {
    ServerRequest c = ServerRequest::For(std::move(method), "/api/v1" + target,
                                         {{"Authorization", "Bearer " + jwt_}}, std::move(body));
    // Looks at c.body because the parameter was moved from above. A call without a body carries no
    // Content-Type.
    if (!c.body.empty()) c.headers.emplace_back("Content-Type", content_type);
    return api_.Handle(c);
  }
  // Throws on an empty or malformed body, which fails the test; a 204 answer is therefore checked
  // through r.body instead.
  static json Body(const ServerReply& r) { return json::parse(r.body); }
  static std::string Code(const ServerReply& r) { return Body(r).value("error", "<none>"); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a refusal
  // the caller gets a null json, since operator[] adds the missing member.
  json CreateProject(json body) {
    ServerReply r = Call("POST", std::string("/organizations/") + kOrg + "/projects", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["project"];
  }

  // Members are constructed in this order, and the later ones are built from the earlier: the
  // clock goes into the store and the auth, and those two go into the api. Moving api_ or clock_
  // would hand over an object that is not yet constructed.
  FakeClock clock_;
  Store store_{DefaultSeed(), clock_};
  // The second key consists largely of characters that have a meaning of their own in a form body,
  // so it only matches if the endpoint decodes the form properly.
  Auth auth_{{"sandbox-key", "k&=+% /y"}, std::chrono::seconds(300), clock_};
  Api api_{store_, auth_};
  std::string jwt_;
};

TEST_F(ApiTest, TokenEndpointExchangesAFormEncodedKey) {
  // The secret decodes to the fixture's second key: %26 is &, %3D is =, %2B is a real plus, %25 is
  // %, the bare + is a space and %2F is a slash, giving "k&=+% /y".
  ServerRequest c = ServerRequest::For(
      "POST", "/application/o/token/", {{"Content-Type", "application/x-www-form-urlencoded"}},
      "client_id=zckoqntjdm-bex&client_secret=k%26%3D%2B%25+%2Fy&grant_type="
      "client_credentials&scope=profile+tidewarden_api");
  ServerReply r = api_.Handle(c);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  json b = Body(r);
  EXPECT_EQ(b["token_type"], "Bearer");
  EXPECT_EQ(b["expires_in"], 300);
  // The JWT is checked against the fixture's Auth, which shows that the endpoint issues from the
  // same object that later guards the API.
  EXPECT_TRUE(auth_.Verify(b["access_token"].get<std::string>()));

  c.body =
      "client_id=zckoqntjdm-bex&client_secret=wrong&grant_type=client_credentials"
      "&scope=profile+tidewarden_api";
  r = api_.Handle(c);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Code(r), "invalid_client");

  // The body still holds the wrong secret, so invalid_request in place of invalid_client shows
  // that the content type is checked before the key.
  ServerRequest as_json = c;
  as_json.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(Code(api_.Handle(as_json)), "invalid_request");
  // %zz is no hexadecimal escape. The form is refused as malformed with 400, before any
  // credentials are judged.
  ServerRequest bad_escape = c;
  bad_escape.body = "client_id=%zz";
  EXPECT_EQ(api_.Handle(bad_escape).status, 400);
  ServerRequest get = ServerRequest::For("GET", "/application/o/token/");
  EXPECT_EQ(api_.Handle(get).status, 405);
}

TEST_F(ApiTest, ApiRefusesMissingUnknownAndExpiredBearerTokens) {
  // In order: no header, a scheme without a token, a token that was not issued, the valid JWT
  // under the wrong scheme, and the valid JWT with no scheme at all. The last two show that a
  // known JWT is not enough without "Bearer".
  std::vector<std::vector<std::pair<std::string, std::string>>> header_sets = {
      {},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer not-issued"}},
      {{"Authorization", "Basic " + jwt_}},
      {{"Authorization", jwt_}},
  };
  for (const auto& headers : header_sets) {
    ServerReply r = api_.Handle(ServerRequest::For("GET", "/api/v1/zones", headers));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
  }
  // Unknown paths under the base are refused the same way before authentication.
  EXPECT_EQ(api_.Handle(ServerRequest::For("GET", "/api/v1/nothing")).status, 401);
  // Both the header name and the scheme are in lower case here; neither may be matched by case.
  EXPECT_EQ(
      api_.Handle(ServerRequest::For("GET", "/api/v1/zones", {{"authorization", "bearer " + jwt_}}))
          .status,
      200);

  // The lifetime is exactly 300 seconds and its end is exclusive: at 300 the JWT is already
  // refused.
  clock_.Advance(std::chrono::seconds(300));
  EXPECT_EQ(Call("GET", "/zones").status, 401);
}

TEST_F(ApiTest, CataloguesComeInTheirEnvelopes) {
  ServerReply r = Call("GET", "/zones");
  ASSERT_EQ(r.status, 200);
  json zones = Body(r)["zones"];
  ASSERT_EQ(zones.size(), 3u);
  // Comparing whole objects also catches a member too many or too few, which checks of single
  // members would miss.
  EXPECT_EQ(zones[0], (json{{"id", kZone},
                            {"name", "de01-1"},
                            {"status", "active"},
                            {"provider", "tidewarden"},
                            {"location_city", "Frankfurt"},
                            {"storage_type", "object"}}));
  json orgs = Body(Call("GET", "/organizations"))["organizations"];
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[0],
            (json{{"id", kOrg}, {"name", "Sandbox Org"}, {"status", "active"}, {"role", "owner"}}));
}

TEST_F(ApiTest, ProjectLifecycle) {
  json p = CreateProject({{"name", "nightly"},
                          {"availability_zone_id", kZone},
                          {"immutable_storage", true},
                          {"auto_delete_after_retention", false}});
  std::string id = p["id"];
  EXPECT_EQ(p["status"], "active");
  EXPECT_EQ(p["organization_id"], kOrg);
  EXPECT_EQ(p["availability_zone_id"], kZone);
  EXPECT_TRUE(p["alert_email"].is_null());
  EXPECT_TRUE(p["billing_reference"].is_null());
  EXPECT_EQ(p["immutable_storage"], true);
  // The request sent no retention_days, so 30 is the default.
  EXPECT_EQ(p["retention_days"], 30);
  // The fake clock has not been advanced, so the creation time is its fixed starting point.
  EXPECT_EQ(p["created_at"], "2024-01-01T00:00:00Z");

  ServerReply got = Call("GET", "/projects/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Body(got)["project"], p);

  // PATCH merges into the record: a member left out keeps its value and null clears one that may
  // be null. Here alert_email is set and then cleared, while "renamed" survives the second call,
  // which does not mention the name. A null name is refused, because a project must have one.
  ServerReply patched =
      Call("PATCH", "/projects/" + id, R"({"name":"renamed","alert_email":"a@example.com"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Body(patched)["project"]["name"], "renamed");
  EXPECT_EQ(Body(patched)["project"]["alert_email"], "a@example.com");
  patched = Call("PATCH", "/projects/" + id, R"({"alert_email":null,"billing_reference":"b"})");
  EXPECT_TRUE(Body(patched)["project"]["alert_email"].is_null());
  EXPECT_EQ(Body(patched)["project"]["billing_reference"], "b");
  EXPECT_EQ(Body(patched)["project"]["name"], "renamed");
  EXPECT_EQ(Code(Call("PATCH", "/projects/" + id, R"({"name":null})")), "name_required");

  // Closing keeps the record readable with the status "closed". It is not idempotent: the second
  // close answers 409.
  ServerReply closed = Call("POST", "/projects/" + id + "/close");
  ASSERT_EQ(closed.status, 200);
  EXPECT_EQ(Body(closed)["project"]["status"], "closed");
  EXPECT_EQ(Body(Call("GET", "/projects/" + id))["project"]["status"], "closed");
  ServerReply again = Call("POST", "/projects/" + id + "/close");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Code(again), "project_closed");
}

TEST_F(ApiTest, CreateProjectRefusals) {
  std::string path = std::string("/organizations/") + kOrg + "/projects";
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  // A JSON fragment without a trailing comma, so it has to come last in the bodies it is spliced
  // into.
  std::string zone = std::string(R"("availability_zone_id":")") + kZone + "\"";
  // Malformed input gives 400, a well-formed zone id that cannot be used gives 422, and an unknown
  // organization gives 404. "[1]" is valid JSON but not an object. 9223372036854775808 is one more
  // than a signed 64-bit integer holds, so it must be refused and not wrapped to a negative
  // number. "de01-1" is the name of a zone, not its id, and the last zone id must belong to a
  // seeded zone that is not active.
  std::vector<Case> cases = {
      {path, "not json", 400, "invalid_json"},
      {path, "[1]", 400, "invalid_json"},
      {path, "{" + zone + "}", 400, "name_required"},
      {path, R"({"name":7,)" + zone + "}", 400, "invalid_name"},
      {path, R"({"name":"x","immutable_storage":"true",)" + zone + "}", 400,
       "invalid_immutable_storage"},
      {path, R"({"name":"x","retention_days":1.5,)" + zone + "}", 400, "invalid_retention_days"},
      {path, R"({"name":"x","retention_days":9223372036854775808,)" + zone + "}", 400,
       "invalid_retention_days"},
      {path, R"({"name":"x","alert_email":false,)" + zone + "}", 400, "invalid_alert_email"},
      {path, R"({"name":"x","availability_zone_id":"de01-1"})", 422, "zone_not_found"},
      {path, R"({"name":"x","availability_zone_id":"e2a8d4f6-0b1c-4e3a-8f7d-5c9b2a1e6d44"})", 422,
       "zone_not_active"},
      {"/organizations/nope/projects", R"({"name":"x",)" + zone + "}", 404,
       "organization_not_found"},
  };
  for (const Case& c : cases) {
    ServerReply r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Code(r), c.code) << c.body;
  }
  // The body also lacks a zone, yet the answer is 415: the content type is judged before the
  // members.
  ServerReply r = Call("POST", path, R"({"name":"x"})", "text/plain");
  EXPECT_EQ(r.status, 415);
  // The media type is matched without regard to case, and parameters such as charset are ignored.
  EXPECT_EQ(
      Call("POST", path, "{\"name\":\"x\"," + zone + "}", "Application/JSON; charset=utf-8").status,
      201);
  // The one project comes from the accepted call just above; none of the refusals left a record
  // behind.
  EXPECT_EQ(store_.Projects().size(), 1u);
}

TEST_F(ApiTest, TokenLifecycleShowsTheSecretOnlyAtCreation) {
  std::string id = CreateProject({{"name", "p"}, {"availability_zone_id", kZone}})["id"];
  // A limit of 0 is a value of its own and must not be taken for "no limit given"; the store is
  // asked for it below.
  ServerReply created =
      Call("POST", "/projects/" + id + "/tokens",
           R"({"type":"read","operating_system":"Windows","usage_count_limit":0})");
  ASSERT_EQ(created.status, 201) << created.body;
  json token = Body(created)["token"];
  ASSERT_EQ(token.size(), 3u) << token;
  EXPECT_EQ(token["type"], "read");
  std::string secret = token["secret"];
  std::string tid = token["id"];

  ServerReply listed = Call("GET", "/projects/" + id + "/tokens");
  ASSERT_EQ(listed.status, 200);
  // Searches the raw text, so the secret would be found under whatever member name it appeared.
  // The same goes for its hash.
  EXPECT_EQ(listed.body.find(secret), std::string::npos);
  EXPECT_EQ(listed.body.find(Sha256Hex(secret)), std::string::npos);
  json list = Body(listed)["tokens"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], tid);
  EXPECT_EQ(list[0]["operating_system"], "Windows");
  EXPECT_EQ(list[0]["is_active"], true);
  // The limits are kept, but a listed token carries no member for them.
  EXPECT_FALSE(list[0].contains("usage_count_limit")) << list[0];
  EXPECT_EQ(store_.Tokens()[0].usage_count_limit, 0);

  EXPECT_EQ(Code(Call("POST", "/projects/" + id + "/tokens", R"({"type":"write"})")),
            "invalid_operating_system");
  // A number in quotes is not converted; it is refused under the name of the member.
  EXPECT_EQ(Code(Call("POST", "/projects/" + id + "/tokens",
                      R"({"type":"write","operating_system":"Linux","rate_limit_per_hour":"1"})")),
            "invalid_rate_limit_per_hour");

  ServerReply deleted = Call("DELETE", "/projects/" + id + "/tokens/" + tid);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_TRUE(Body(Call("GET", "/projects/" + id + "/tokens"))["tokens"].empty());
  // Deleting is not idempotent either: the second call finds no token. An unknown project is
  // reported as such, not as an empty list.
  EXPECT_EQ(Code(Call("DELETE", "/projects/" + id + "/tokens/" + tid)), "token_not_found");
  EXPECT_EQ(Code(Call("GET", "/projects/nope/tokens")), "project_not_found");
}

TEST_F(ApiTest, IdsAreDecodedOneSegmentAtATime) {
  // Planted in the store directly, which allows an id with a slash and a space in it.
  Project odd;
  odd.id = "a/b c";
  odd.name = "odd";
  odd.organization_id = kOrg;
  store_.PutProject(odd);
  Project plain = odd;
  plain.id = "b c";  // what "a/" + "b c" would reach if %2F split the path
  store_.PutProject(plain);

  ServerReply r = Call("GET", "/projects/a%2Fb%20c");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["project"]["id"], "a/b c");
  // The hexadecimal digits of an escape may be in lower case, and the query takes no part in
  // routing.
  EXPECT_EQ(Call("GET", "/projects/a%2fb%20c?x=1").status, 200);
  EXPECT_EQ(Call("GET", "/projects/a%2Fb%20c/tokens").status, 200);
  EXPECT_EQ(Call("POST", "/projects/a%2Fb%20c/close").status, 200);
  // The close above must have reached "a/b c"; the decoy "b c" is still active.
  EXPECT_EQ(store_.FindProject("b c")->status, "active");

  struct Case {
    std::string target;
    int status;
    std::string code;
  };
  // An empty id after "/projects/" is still an id, so the project is not found, while "/zones/"
  // matches no route. "%2" is an escape cut short and is refused as a bad path.
  std::vector<Case> cases = {
      {"/projects/a/b%20c", 404, "not_found"},  // a real "/" adds a level
      {"/projects/", 404, "project_not_found"},
      {"/projects/%zz", 400, "invalid_path"},
      {"/projects/%2", 400, "invalid_path"},
      {"", 404, "not_found"},
      {"/", 404, "not_found"},
      {"/zones/", 404, "not_found"},
  };
  // The empty segment in the middle is kept as an empty id and not collapsed into
  // "/projects/close".
  EXPECT_EQ(Code(Call("POST", "/projects//close")), "project_not_found");
  for (const Case& c : cases) {
    ServerReply reply = Call("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(Code(reply), c.code) << c.target;
  }
}

TEST_F(ApiTest, WrongMethodsAndForeignPaths) {
  // None of these projects or tokens exists, yet the answer is 405: the method is judged before
  // any record is looked up.
  EXPECT_EQ(Call("POST", "/zones", "{}").status, 405);
  EXPECT_EQ(Call("DELETE", "/projects/x").status, 405);
  EXPECT_EQ(Call("GET", "/projects/x/close").status, 405);
  EXPECT_EQ(Call("PUT", "/projects/x/tokens/y").status, 405);
  // The base must end at a segment boundary: "/api/v10" starts with "/api/v1" but is not under it.
  // The token path needs its final slash, and a query after it is ignored.
  EXPECT_FALSE(Api::Serves("/api/v10/zones"));
  EXPECT_FALSE(Api::Serves("/application/o/token"));
  EXPECT_TRUE(Api::Serves("/api/v1"));
  EXPECT_TRUE(Api::Serves("/application/o/token/?x"));
  // Outside both endpoints the answer is 404 even without a bearer token, unlike an unknown path
  // under the API base, which gives 401.
  EXPECT_EQ(api_.Handle(ServerRequest::For("GET", "/elsewhere")).status, 404);
}

}  // namespace
}  // namespace tidewarden::sandbox
