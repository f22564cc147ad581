/*
 * Exercises the sandbox's in-memory store and its seed parser directly, without HTTP. The store
 * tests build a fresh store from the default seed and a fake clock, create projects and tokens
 * through it, and check both the returned result and what later reads show. Refusals are compared
 * as a pair of HTTP status and error code, so a change to either breaks a test. The seed tests
 * call the parser alone and check the parsed values, the error text and that a failed parse
 * changes nothing.
 */
#include "sandbox/store.h"

#include <gtest/gtest.h>

#include <chrono>

#include "sandbox/util.h"

namespace tidewarden::sandbox {
namespace {

// These ids have to agree with DefaultSeed; if the seed changes, the tests that create projects
// fail with it.
constexpr char kStoreOrg[] = "3f6c2b8e-4a1d-4f9e-b7c5-0d2e8a6f1c90";
constexpr char kZoneActive[] = "5b1f0c9e-2d3a-4c6b-9e1f-0a7d3c5e8b21";       // de01-1
constexpr char kZoneMaintenance[] = "e2a8d4f6-0b1c-4e3a-8f7d-5c9b2a1e6d44";  // ch01-1

// GoogleTest builds a new fixture for each test, so changes to zones, projects or the clock do not
// carry over to the next one.
class StoreTest : public ::testing::Test {
 protected:
  // A draft the store accepts as it stands. Tests alter one field of it, so that a refusal can be
  // traced to that field.
  ProjectDraft Draft(std::string name = "backups") {
    ProjectDraft d;
    d.name = std::move(name);
    d.availability_zone_id = kZoneActive;
    return d;
  }
  Project MustCreate(ProjectDraft d) {
    Result<Project> p = store_.CreateProject(kStoreOrg, d);
    // ASSERT_TRUE works only in functions returning void, hence EXPECT_TRUE here. The error is
    // read only when the check fails.
    EXPECT_TRUE(p.ok()) << p.error().code;
    return p.value();
  }

  // Must be declared before store_, since members are built in declaration order and the store is
  // given this clock.
  FakeClock clock_;
  Store store_{DefaultSeed(), clock_};
};

TEST_F(StoreTest, DefaultSeedHasTwoActiveZonesOneInMaintenanceAndOrganizations) {
  std::vector<Zone> zones = store_.ListZones();
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(zones[0].name, "de01-1");
  EXPECT_EQ(zones[0].status, "active");
  EXPECT_EQ(zones[1].name, "de01-2");
  EXPECT_EQ(zones[1].status, "active");
  EXPECT_EQ(zones[2].name, "ch01-1");
  EXPECT_EQ(zones[2].status, "maintenance");
  // CreateRefusals relies on this: it sends a zone's name where an id is expected, which proves
  // nothing if the two are equal.
  for (const Zone& z : zones) EXPECT_NE(z.id, z.name) << "ids must differ from names";
  ASSERT_EQ(store_.ListOrganizations().size(), 2u);
  EXPECT_EQ(store_.ListOrganizations()[0].id, kStoreOrg);
}

TEST_F(StoreTest, CreateFillsGeneratedFieldsAndDefaults) {
  ProjectDraft d = Draft();
  d.alert_email = "ops@example.com";
  Project p = MustCreate(d);
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.status, "active");
  EXPECT_EQ(p.organization_id, kStoreOrg);
  EXPECT_EQ(p.availability_zone_id, kZoneActive);
  EXPECT_EQ(p.alert_email, "ops@example.com");
  EXPECT_FALSE(p.billing_reference.has_value());
  EXPECT_FALSE(p.immutable_storage);
  EXPECT_EQ(p.retention_days, kDefaultRetentionDays);
  // The fake clock starts at this moment and moves only when a test advances it.
  EXPECT_EQ(p.created_at, "2024-01-01T00:00:00Z");
  EXPECT_NE(MustCreate(Draft()).id, p.id);

  d.retention_days = 0;  // an explicit zero is a value, not "use the default"
  EXPECT_EQ(MustCreate(d).retention_days, 0);
}

// Each row spoils one input. Missing or malformed values give 400, an unknown organization 404,
// and a well-formed zone reference that cannot be used 422.
TEST_F(StoreTest, CreateRefusals) {
  struct Case {
    const char* what;
    std::string org;
    ProjectDraft draft;
    ApiError want;
  };
  // Applies a change to a fresh valid draft and returns it, so each row can state its one
  // difference inline.
  auto with = [&](auto change) {
    ProjectDraft d = Draft();
    change(d);
    return d;
  };
  std::vector<Case> cases = {
      {"unknown org", "nope", Draft(), {404, "organization_not_found"}},
      {"empty name", kStoreOrg, Draft(""), {400, "name_required"}},
      {"101 characters", kStoreOrg, Draft(std::string(101, 'x')), {400, "name_too_long"}},
      {"no zone",
       kStoreOrg,
       with([](ProjectDraft& d) { d.availability_zone_id = ""; }),
       {400, "availability_zone_id_required"}},
      {"zone name instead of id",
       kStoreOrg,
       with([](ProjectDraft& d) { d.availability_zone_id = "de01-1"; }),
       {422, "zone_not_found"}},
      {"zone in maintenance",
       kStoreOrg,
       with([](ProjectDraft& d) { d.availability_zone_id = kZoneMaintenance; }),
       {422, "zone_not_active"}},
      {"negative retention",
       kStoreOrg,
       with([](ProjectDraft& d) { d.retention_days = -1; }),
       {400, "invalid_retention_days"}},
  };
  for (const Case& c : cases) {
    Result<Project> p = store_.CreateProject(c.org, c.draft);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error(), c.want) << c.what;
  }
  // No create in this test succeeds, so an empty list shows that a refused one leaves no project
  // behind.
  EXPECT_TRUE(store_.Projects().empty());
}

// The limit is 100 characters. 100 umlauts take 200 bytes and pass; one more "u" makes 101
// characters and is refused. A count of bytes would already refuse the first name.
TEST_F(StoreTest, NameLengthCountsCharactersNotBytes) {
  std::string hundred_umlauts;
  for (int i = 0; i < 100; ++i) hundred_umlauts += "\xC3\xBC";  // ü, two bytes each
  EXPECT_TRUE(store_.CreateProject(kStoreOrg, Draft(hundred_umlauts)).ok());
  EXPECT_FALSE(store_.CreateProject(kStoreOrg, Draft(hundred_umlauts + "u")).ok());
}

TEST_F(StoreTest, UpdateChangesOnlyWhatThePatchNames) {
  ProjectDraft d = Draft();
  d.alert_email = "a@example.com";
  d.billing_reference = "cc-1";
  Project p = MustCreate(d);

  // Fields left unset in a patch mean "keep the value", which is why the address and the billing
  // reference survive the renaming.
  ProjectPatch rename;
  rename.name = "renamed";
  Result<Project> u = store_.UpdateProject(p.id, rename);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u.value().name, "renamed");
  EXPECT_EQ(u.value().alert_email, "a@example.com");
  EXPECT_EQ(u.value().billing_reference, "cc-1");

  ProjectPatch clear;
  // The outer optional is set and the inner one empty, which means "clear the field". Leaving the
  // outer one unset would keep "cc-1".
  clear.billing_reference = std::optional<std::string>();  // JSON null
  clear.alert_email = std::optional<std::string>("b@example.com");
  u = store_.UpdateProject(p.id, clear);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u.value().alert_email, "b@example.com");
  EXPECT_FALSE(u.value().billing_reference.has_value());
  // Reads the stored project instead of the returned one: the name from the first patch has
  // survived the second.
  EXPECT_EQ(store_.FindProject(p.id)->name, "renamed");

  ProjectPatch empty_name;
  empty_name.name = "";
  EXPECT_EQ(store_.UpdateProject(p.id, empty_name).error(), (ApiError{400, "name_required"}));
  EXPECT_EQ(store_.UpdateProject("missing", rename).error(), (ApiError{404, "project_not_found"}));
}

TEST_F(StoreTest, CloseIsFinalButTheProjectStillAnswers) {
  Project p = MustCreate(Draft());
  // The three trailing fields are the usage count limit and the rate limits per minute and per
  // hour; {} leaves a limit unset.
  TokenDraft write{"write", "Linux", {}, {}, {}};
  TokenDraft read{"read", "Windows", {}, {}, {}};
  ASSERT_TRUE(store_.CreateToken(p.id, write).ok());
  ASSERT_TRUE(store_.CreateToken(p.id, read).ok());

  Result<Project> closed = store_.CloseProject(p.id);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed.value().status, "closed");
  EXPECT_EQ(store_.GetProject(p.id).value().status, "closed");

  // Write tokens stop at once; read tokens stay usable for restores.
  std::vector<Token> tokens = store_.ListTokens(p.id).value();
  // Tokens are listed in order of creation, so index 0 is the write token and index 1 the read
  // token.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_FALSE(tokens[0].is_active);
  EXPECT_TRUE(tokens[1].is_active);

  // A closed project is still found, so further changes get 409; 404 is left for ids the store
  // does not know.
  EXPECT_EQ(store_.CloseProject(p.id).error(), (ApiError{409, "project_closed"}));
  ProjectPatch rename;
  rename.name = "x";
  EXPECT_EQ(store_.UpdateProject(p.id, rename).error(), (ApiError{409, "project_closed"}));
  EXPECT_EQ(store_.CreateToken(p.id, write).error(), (ApiError{409, "project_closed"}));
  EXPECT_EQ(store_.CloseProject("missing").error(), (ApiError{404, "project_not_found"}));
}

TEST_F(StoreTest, TokenSecretIsShownOnceAndOnlyItsHashIsKept) {
  Project p = MustCreate(Draft());
  // The zero usage limit has to be stored as 0, while the unset hourly limit has to stay without a
  // value.
  TokenDraft d{"write", "Linux", 0, 60, {}};
  Result<CreatedToken> created = store_.CreateToken(p.id, d);
  ASSERT_TRUE(created.ok());
  const CreatedToken& c = created.value();
  EXPECT_EQ(c.type, "write");
  EXPECT_GE(c.secret.size(), 40u);

  std::vector<Token> all = store_.Tokens();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, c.id);
  // Hashing the returned secret again must give the stored value, which ties the one-time secret
  // to the record.
  EXPECT_EQ(all[0].secret_sha256, Sha256Hex(c.secret));
  EXPECT_EQ(all[0].secret_sha256.find(c.secret), std::string::npos);
  EXPECT_EQ(all[0].usage_count_limit, 0);
  EXPECT_EQ(all[0].rate_limit_per_minute, 60);
  EXPECT_FALSE(all[0].rate_limit_per_hour.has_value());

  ASSERT_TRUE(store_.FindTokenBySecret(c.secret).has_value());
  EXPECT_EQ(store_.FindTokenBySecret(c.secret)->id, c.id);
  // The lookup needs the exact secret; a single added character finds nothing.
  EXPECT_FALSE(store_.FindTokenBySecret(c.secret + "x").has_value());
  // The same draft gives a new secret each time, so secrets do not depend on the input.
  EXPECT_NE(store_.CreateToken(p.id, d).value().secret, c.secret);
}

// Each row has one bad field, and the code names it. Operating systems are matched with case, so
// "linux" fails where "Linux" passes, and limits must not be negative, down to the smallest 64-bit
// value.
TEST_F(StoreTest, TokenRefusals) {
  Project p = MustCreate(Draft());
  struct Case {
    TokenDraft draft;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"admin", "Linux", {}, {}, {}}, "invalid_type"},
      {{"", "Linux", {}, {}, {}}, "invalid_type"},
      {{"write", "linux", {}, {}, {}}, "invalid_operating_system"},
      {{"write", "Linux", -1, {}, {}}, "invalid_usage_count_limit"},
      {{"write", "Linux", {}, -5, {}}, "invalid_rate_limit_per_minute"},
      {{"write", "Linux", {}, {}, INT64_MIN}, "invalid_rate_limit_per_hour"},
  };
  for (const Case& c : cases) {
    Result<CreatedToken> t = store_.CreateToken(p.id, c.draft);
    ASSERT_FALSE(t.ok()) << c.want;
    EXPECT_EQ(t.error(), (ApiError{400, c.want}));
  }
  EXPECT_EQ(store_.CreateToken("missing", {"write", "Linux", {}, {}, {}}).error(),
            (ApiError{404, "project_not_found"}));
  EXPECT_TRUE(store_.Tokens().empty());
}

// A token is looked up within the given project. The token of b exists, yet deleting it through a
// gives token_not_found, and an unknown project is reported as such even with a real token id.
TEST_F(StoreTest, DeleteTokenRemovesItFromItsProjectOnly) {
  Project a = MustCreate(Draft("a"));
  Project b = MustCreate(Draft("b"));
  std::string ta = store_.CreateToken(a.id, {"write", "Linux", {}, {}, {}}).value().id;
  std::string tb = store_.CreateToken(b.id, {"read", "Linux", {}, {}, {}}).value().id;

  EXPECT_EQ(store_.DeleteToken(a.id, tb).error(), (ApiError{404, "token_not_found"}));
  EXPECT_EQ(store_.DeleteToken("missing", ta).error(), (ApiError{404, "project_not_found"}));
  EXPECT_TRUE(store_.DeleteToken(a.id, ta).ok());
  EXPECT_TRUE(store_.ListTokens(a.id).value().empty());
  EXPECT_EQ(store_.ListTokens(b.id).value().size(), 1u);
  EXPECT_EQ(store_.DeleteToken(a.id, ta).error(), (ApiError{404, "token_not_found"}));
}

// These calls take just the id of the thing to change and return false when it is unknown. They
// stand for changes a client did not make itself.
TEST_F(StoreTest, ChangesBehindTheClientsBack) {
  Project p = MustCreate(Draft());
  std::string t = store_.CreateToken(p.id, {"write", "Linux", {}, {}, {}}).value().id;

  EXPECT_TRUE(store_.SetTokenActive(t, false));
  EXPECT_FALSE(store_.ListTokens(p.id).value()[0].is_active);
  // Revoking removes the token from the list, unlike deactivating, which keeps it there as
  // inactive; a second revoke therefore finds nothing.
  EXPECT_TRUE(store_.RevokeToken(t));
  EXPECT_TRUE(store_.ListTokens(p.id).value().empty());
  EXPECT_FALSE(store_.RevokeToken(t));

  // "deleted" is a status the project still answers with. Only RemoveProject makes the lookup fail
  // with 404.
  EXPECT_TRUE(store_.SetProjectStatus(p.id, "deleted"));
  EXPECT_EQ(store_.GetProject(p.id).value().status, "deleted");
  EXPECT_TRUE(store_.RemoveProject(p.id));
  EXPECT_EQ(store_.GetProject(p.id).error().status, 404);
  EXPECT_FALSE(store_.SetProjectStatus(p.id, "active"));

  // Creation goes by the zone's current status, not the seeded one, so swapping the two statuses
  // swaps which zone accepts projects.
  EXPECT_TRUE(store_.SetZoneStatus(kZoneActive, "maintenance"));
  EXPECT_EQ(store_.CreateProject(kStoreOrg, Draft()).error(), (ApiError{422, "zone_not_active"}));
  EXPECT_TRUE(store_.SetZoneStatus(kZoneMaintenance, "active"));
  ProjectDraft d = Draft();
  d.availability_zone_id = kZoneMaintenance;
  EXPECT_TRUE(store_.CreateProject(kStoreOrg, d).ok());
  EXPECT_FALSE(store_.SetZoneStatus("nope", "active"));

  // PutProject takes a finished project with the caller's own id, here one with a slash and a
  // space. The status is not set here and reads back as "active".
  Project odd;
  odd.id = "a/b c";
  odd.name = "odd";
  odd.organization_id = kStoreOrg;
  store_.PutProject(odd);
  EXPECT_EQ(store_.GetProject("a/b c").value().status, "active");
}

TEST_F(StoreTest, CreatedAtFollowsTheClock) {
  // From midnight on 1 January, 36 hours lead to noon on 2 January, and 7 seconds more give
  // 12:00:07.
  clock_.Advance(std::chrono::hours(36) + std::chrono::seconds(7));
  EXPECT_EQ(MustCreate(Draft()).created_at, "2024-01-02T12:00:07Z");
}

TEST(SeedTest, ParsesZonesAndOrganizations) {
  Seed seed;
  std::string error;
  // The unknown key "extra" is ignored, and a null role is read as an empty string.
  ASSERT_TRUE(ParseSeed(R"({"zones":[{"id":"z1","name":"x1","status":"active","provider":"p",
      "location_city":"c","storage_type":"s","extra":1}],
      "organizations":[{"id":"o1","name":"Org","status":"active","role":null}]})",
                        &seed, &error))
      << error;
  ASSERT_EQ(seed.zones.size(), 1u);
  EXPECT_EQ(seed.zones[0].storage_type, "s");
  ASSERT_EQ(seed.organizations.size(), 1u);
  EXPECT_EQ(seed.organizations[0].role, "");

  // The same seed object is used again: its one zone must be gone, so a parse replaces the content
  // and does not add to it.
  ASSERT_TRUE(ParseSeed("{}", &seed, &error));
  EXPECT_TRUE(seed.zones.empty());
}

TEST(SeedTest, RefusesMalformedSeeds) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Messages give the position counted from zero, so the second of two zones with the same id is
  // reported as zones[1].
  Case cases[] = {
      {"", "not valid JSON"},
      {"[]", "JSON object"},
      {R"({"zones":{}})", "\"zones\" must be an array"},
      {R"({"zones":[1]})", "zones[0] must be an object"},
      {R"({"zones":[{"id":"z","name":5}]})", "zones[0].name must be a string"},
      {R"({"organizations":[{"name":"no id"}]})", "organizations[0].id is required"},
      {R"({"zones":[{"id":"z"},{"id":"z"}]})", "zones[1].id \"z\" is repeated"},
  };
  for (const Case& c : cases) {
    // Starting from the three default zones makes a partial write visible: in the repeated-id case
    // the first zone is valid, and storing it before the failure would change the count.
    Seed seed = DefaultSeed();
    std::string error;
    EXPECT_FALSE(ParseSeed(c.text, &seed, &error)) << c.text;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
    EXPECT_EQ(seed.zones.size(), 3u) << "a failed parse leaves the seed alone";
  }
}

}  // namespace
}  // namespace tidewarden::sandbox
