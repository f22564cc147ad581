/*
 * Checks the exchange of an API key for a short-lived JWT, and the later checking of that JWT, by
 * calling Auth directly with form fields that are already decoded. The tests start from one
 * acceptable form and change a field at a time. Expiry follows a FakeClock, so lifetimes are
 * tested to the second without waiting.
 */
#include "sandbox/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tidewarden::sandbox {
namespace {

using Form = std::map<std::string, std::string>;

// The default key is one of the two the fixture accepts; tests pass another to try the second key,
// a guess or a rotated one.
Form GoodForm(std::string key = "sandbox-key") {
  return {{"client_id", "zckoqntjdm-bex"},
          {"client_secret", std::move(key)},
          {"grant_type", "client_credentials"},
          {"scope", "profile tidewarden_api"}};
}

class AuthTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Auth auth_{{"sandbox-key", "second key"}, std::chrono::seconds(300), clock_};
};

TEST_F(AuthTest, IssuesJwtShapedTokensThatExpireWithTheClock) {
  Result<Grant> g = auth_.Exchange(GoodForm());
  ASSERT_TRUE(g.ok()) << g.error().code;
  EXPECT_EQ(g.value().expires_in, 300);
  const std::string& jwt = g.value().access_token;
  // A JWT is three parts joined by two dots, and the characters allowed below are those of
  // unpadded base64url.
  ASSERT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2);
  EXPECT_EQ(
      jwt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
      std::string::npos);

  EXPECT_TRUE(auth_.Verify(jwt));
  // Valid at 299 seconds and refused at 300: the lifetime's end is exclusive.
  clock_.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(auth_.Verify(jwt));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(auth_.Verify(jwt));

  EXPECT_FALSE(auth_.Verify(""));
  EXPECT_FALSE(auth_.Verify("a.b.c"));
  // The count covers JWTs that have expired, and checking unknown ones adds nothing to it.
  EXPECT_EQ(auth_.IssuedCount(), 1u);
}

TEST_F(AuthTest, EveryExchangeGivesANewToken) {
  std::string a = auth_.Exchange(GoodForm()).value().access_token;
  std::string b = auth_.Exchange(GoodForm("second key")).value().access_token;
  // The clock did not move between the two exchanges, so the difference cannot come from the time.
  EXPECT_NE(a, b);
  EXPECT_TRUE(auth_.Verify(a));
  EXPECT_TRUE(auth_.Verify(b));
  // Refused exchanges issue nothing; the list names the key behind each JWT.
  EXPECT_FALSE(auth_.Exchange(GoodForm("guess")).ok());
  std::vector<IssuedJwt> issued = auth_.Issued();
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].jwt, a);
  EXPECT_EQ(issued[0].api_key, "sandbox-key");
  EXPECT_EQ(issued[1].jwt, b);
  EXPECT_EQ(issued[1].api_key, "second key");
}

TEST_F(AuthTest, Refusals) {
  struct Case {
    const char* what;
    Form form;
    ApiError want;
  };
  auto without = [](const char* field) {
    Form f = GoodForm();
    f.erase(field);
    return f;
  };
  auto with = [](const char* field, const char* value) {
    Form f = GoodForm();
    f[field] = value;
    return f;
  };
  // Credentials that do not match give 401; a missing field, or a grant type or scope that is not
  // accepted, gives 400. The glued scope contains "tidewarden_api" as a substring, so it passes
  // only if scopes are wrongly compared without splitting at spaces.
  std::vector<Case> cases = {
      {"wrong key", GoodForm("guess"), {401, "invalid_client"}},
      {"key differs in case", GoodForm("Sandbox-Key"), {401, "invalid_client"}},
      {"wrong client id", with("client_id", "other"), {401, "invalid_client"}},
      {"no secret", without("client_secret"), {400, "invalid_request"}},
      {"no grant type", without("grant_type"), {400, "invalid_request"}},
      {"password grant", with("grant_type", "password"), {400, "unsupported_grant_type"}},
      {"no api scope", with("scope", "profile"), {400, "invalid_scope"}},
      {"scope glued", with("scope", "profiletidewarden_api"), {400, "invalid_scope"}},
  };
  for (const Case& c : cases) {
    Result<Grant> g = auth_.Exchange(c.form);
    ASSERT_FALSE(g.ok()) << c.what;
    EXPECT_EQ(g.error(), c.want) << c.what;
  }
  EXPECT_EQ(auth_.IssuedCount(), 0u);
}

TEST_F(AuthTest, KeysLifetimesAndExpiryCanBeChangedLater) {
  std::string early = auth_.Exchange(GoodForm()).value().access_token;
  EXPECT_TRUE(auth_.RemoveApiKey("sandbox-key"));
  EXPECT_EQ(auth_.Exchange(GoodForm()).error().status, 401);
  EXPECT_TRUE(auth_.Verify(early)) << "issued JWTs outlive the key until they expire";
  auth_.AddApiKey("rotated");

  // The new lifetime shows in expires_in of the next grant.
  auth_.SetJwtLifetime(std::chrono::seconds(30));
  Result<Grant> g = auth_.Exchange(GoodForm("rotated"));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value().expires_in, 30);

  // Ends the JWTs issued so far, under the removed key and the new one alike, but is no lasting
  // state: the exchange after it gives a valid JWT.
  auth_.ExpireAllJwts();
  EXPECT_FALSE(auth_.Verify(early));
  EXPECT_FALSE(auth_.Verify(g.value().access_token));
  EXPECT_TRUE(auth_.Verify(auth_.Exchange(GoodForm("rotated")).value().access_token));
}

}  // namespace
}  // namespace tidewarden::sandbox
