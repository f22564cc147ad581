// The project token resource: schema and planning, the create body, and each operation against
// the embedded API emulator (existence-only refresh, 404 as proof of absence, revoke failures,
// the refused in-place update, answers without a token, a missing client).
#include "provider/resource_project_token.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stop_token>

#include "framework/internal/planning.h"
#include "sandbox/emulator.h"

namespace tidewarden::provider {
namespace {

namespace fw = tfplugin::framework;

// The resource as Terraform holds it: made by the factory, handed `client` by Configure (none for
// a null client).
std::unique_ptr<fw::Resource> TokenResource(std::shared_ptr<api::Client> client = nullptr) {
  std::unique_ptr<fw::Resource> r = NewProjectTokenResource();
  fw::ConfigureResponse resp;
  // A null client becomes an empty ProviderData, and the check below requires Configure to accept
  // it without a diagnostic. A missing client therefore shows up only when an operation runs,
  // which lets TokenSchema work with no client at all.
  r->Configure({client ? fw::ProviderData(std::move(client)) : fw::ProviderData()}, resp);
  EXPECT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();
  return r;
}

// Asks an unconfigured resource for its schema and compiles it into the form that planning and
// fw::Data take. The expectation does not stop the caller: a schema that fails to compile is
// recorded as a test failure and still returned.
std::shared_ptr<const fw::CompiledSchema> TokenSchema() {
  fw::SchemaResponse resp;
  TokenResource()->Schema({}, resp);
  fw::Diagnostics diags;
  auto schema = std::make_shared<const fw::CompiledSchema>(fw::Compile(resp.schema, diags));
  EXPECT_FALSE(diags.HasError()) << diags.String();
  return schema;
}

// Turns a model into the object value that plans, states and configurations are built from. Fields
// a test leaves out of the initializer are null, which the IsNull checks in `proposed` and the
// limit cases depend on.
fw::Value Obj(const projectTokenModel& m) { return projectTokenModel::Fields().Write(m); }

TEST(TokenSchemaTest, TypeNameFlagsAndDescriptions) {
  fw::MetadataResponse meta;
  TokenResource()->Metadata({.provider_type_name = "tidewarden"}, meta);
  EXPECT_EQ(meta.type_name, "tidewarden_project_token");

  auto schema = TokenSchema();
  EXPECT_EQ(schema->version, 0);
  EXPECT_TRUE(schema->description_is_markdown);
  EXPECT_EQ(schema->description,
            "A backup token for a project. The raw secret exists only in the Terraform state "
            "(sensitive) — the platform stores a hash. Any change replaces the token.");
  struct Want {
    const char* name;
    fw::Type type;
    bool required, optional, computed, sensitive;
    std::string description;
    std::optional<fw::Value> default_value;
  };
  // Rows stand in schema order, because the loop below pairs them with the attributes by index.
  // The two attributes with a default are optional and computed at once: the configuration may
  // omit them, and the plan still holds a value.
  const std::vector<Want> want = {
      {"id", fw::Type::String(), false, false, true, false, "", std::nullopt},
      {"project_id", fw::Type::String(), true, false, false, false, "", std::nullopt},
      {"type", fw::Type::String(), false, true, true, false,
       "`write` (backups) or `read` (restores).", fw::Value::String("write")},
      {"operating_system", fw::Type::String(), false, true, true, false, "`Linux` or `Windows`.",
       fw::Value::String("Linux")},
      {"usage_count_limit", fw::Type::Number(), false, true, false, false, "", std::nullopt},
      {"rate_limit_per_minute", fw::Type::Number(), false, true, false, false, "", std::nullopt},
      {"rate_limit_per_hour", fw::Type::Number(), false, true, false, false, "", std::nullopt},
      {"secret", fw::Type::String(), false, false, true, true,
       "The raw token — show-once from the API, kept only in state.", std::nullopt},
  };
  // Fatal on purpose: the loop indexes schema->attributes with the bounds of `want`, so a shorter
  // schema would be read past its end.
  ASSERT_EQ(schema->attributes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const fw::AttributeSpec& a = schema->attributes[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(a.name, want[i].name);
    EXPECT_EQ(a.type, want[i].type);
    EXPECT_EQ(a.required, want[i].required);
    EXPECT_EQ(a.optional, want[i].optional);
    EXPECT_EQ(a.computed, want[i].computed);
    EXPECT_EQ(a.sensitive, want[i].sensitive);
    EXPECT_EQ(a.description, want[i].description);
    EXPECT_EQ(a.default_value, want[i].default_value);
    // Only the number of modifiers is checked here. What they do, replace on change or carry the
    // prior value over, is shown by the planning cases in EveryConfiguredChangeReplaces.
    EXPECT_EQ(a.plan_modifiers.size(), 1u);
  }
}

TEST(TokenSchemaTest, EveryConfiguredChangeReplaces) {
  auto schema = TokenSchema();
  // The usage and per-minute limits stay null here, so the "limit added" case goes from null to 0,
  // while "limit removed" goes from 60 to null.
  const projectTokenModel prior{.ID = fw::StringKnown("t1"),
                                .ProjectID = fw::StringKnown("p1"),
                                .Type = fw::StringKnown("write"),
                                .OperatingSystem = fw::StringKnown("Linux"),
                                .RatePerHour = fw::Int64Known(60),
                                .Secret = fw::StringKnown("s3cret")};
  // Terraform's proposal: computed attributes with a null configuration take the prior value.
  auto proposed = [&](projectTokenModel config) {
    // id and secret can't be configured, so the prior values are taken whatever the case's
    // configuration holds. Type and operating system are filled in only where the configuration is
    // null; a written value wins.
    config.ID = prior.ID;
    config.Secret = prior.Secret;
    if (config.Type.IsNull()) config.Type = prior.Type;
    if (config.OperatingSystem.IsNull()) config.OperatingSystem = prior.OperatingSystem;
    return config;
  };
  // Type and operating system are left null, as in a configuration that relies on the defaults.
  // The prior state holds those same defaults, "write" and "Linux", so planning this configuration
  // must show no change.
  const projectTokenModel base{.ProjectID = fw::StringKnown("p1"),
                               .RatePerHour = fw::Int64Known(60)};
  // Edits a copy of `base`, so each case differs from the unchanged configuration in one field and
  // an expected replacement can have only that cause.
  auto with = [&](auto change) {
    projectTokenModel c = base;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    projectTokenModel config;
    // Paths of the attributes that must force a replacement, compared as a whole list: an extra
    // path fails the case just as a missing one does.
    std::vector<std::string> replace;
  };
  const std::vector<Case> cases = {
      {"unchanged", base, {}},
      {"type written out as its default",
       with([](projectTokenModel& c) { c.Type = fw::StringKnown("write"); }),
       {}},
      {"type changed",
       with([](projectTokenModel& c) { c.Type = fw::StringKnown("read"); }),
       {"type"}},
      {"operating system changed",
       with([](projectTokenModel& c) { c.OperatingSystem = fw::StringKnown("Windows"); }),
       {"operating_system"}},
      {"project changed",
       with([](projectTokenModel& c) { c.ProjectID = fw::StringKnown("p2"); }),
       {"project_id"}},
      {"limit removed",
       with([](projectTokenModel& c) { c.RatePerHour = fw::Int64Null(); }),
       {"rate_limit_per_hour"}},
      {"limit added",
       with([](projectTokenModel& c) { c.UsageCountLimit = fw::Int64Known(0); }),
       {"usage_count_limit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proposed value and the bare configuration are passed separately, because only the
    // configuration shows that an attribute was left out. With type omitted, the proposal says
    // "write" and the configuration says null.
    fw::PlanResult r = fw::PlanChange(*schema, Obj(prior), Obj(proposed(c.config)), Obj(c.config));
    ASSERT_FALSE(r.diagnostics.HasError()) << r.diagnostics.String();
    std::vector<std::string> replace;
    for (const fw::Path& p : r.requires_replace) replace.push_back(p.String());
    EXPECT_EQ(replace, c.replace);
    projectTokenModel plan;
    ASSERT_FALSE(fw::Data(schema, r.planned_state).Get(plan).HasError());
    // Holds for the replacing cases too: this plan is made against the prior object, so its id and
    // secret carry over. Terraform plans the replacement object separately, from a null prior.
    EXPECT_EQ(plan.ID, prior.ID);
    EXPECT_EQ(plan.Secret, prior.Secret);
  }
}

TEST(TokenBodyTest, LimitsOnlyWhenSet) {
  struct Case {
    const char* name;
    projectTokenModel plan;
    api::CreateTokenRequest body;
  };
  // The body must tell an unset limit from a zero one: a null limit leaves its field unset, while
  // 0 arrives as 0. Negative values pass through, so no range check happens at this step. The
  // plans carry no project_id, since the project belongs to the request path and not to the body.
  const std::vector<Case> cases = {
      {"defaults",
       {.Type = fw::StringKnown("write"), .OperatingSystem = fw::StringKnown("Linux")},
       {.Type = "write", .OperatingSystem = "Linux"}},
      {"zero is sent",
       {.Type = fw::StringKnown("read"),
        .OperatingSystem = fw::StringKnown("Windows"),
        .UsageCountLimit = fw::Int64Known(0)},
       {.Type = "read", .OperatingSystem = "Windows", .UsageCountLimit = 0}},
      {"all limits, a negative one unchanged",
       {.Type = fw::StringKnown("write"),
        .OperatingSystem = fw::StringKnown("Linux"),
        .UsageCountLimit = fw::Int64Known(5),
        .RatePerMinute = fw::Int64Known(-1),
        .RatePerHour = fw::Int64Known(600)},
       {.Type = "write",
        .OperatingSystem = "Linux",
        .UsageCountLimit = 5,
        .RateLimitPerMinute = -1,
        .RateLimitPerHour = 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A mismatch prints no field values, so the trace above is what identifies the failing case.
    EXPECT_TRUE(tokenCreateBody(c.plan) == c.body);
  }
}

// Runs the resource's operations against an emulator that each test gets fresh, since googletest
// builds a new fixture per test. The helpers call the resource the way the framework would, and
// tests steer the outcome by queuing faults or editing the emulator's store before a call.
class TokenLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulator has to be running before its URLs are handed to the client. A fatal failure
    // here also keeps the test body from running.
    ASSERT_TRUE(sandbox_.Start());
    schema_ = TokenSchema();
    resource_ =
        TokenResource(api::NewClient(sandbox_.api_url(), sandbox_.token_url(), "sandbox-key"));
    project_ = sandbox_.NewProject("alpha").id;
  }

  // A plan as it looks just before a create: id and secret unknown until the API answers, defaults
  // already filled in, limits null. It follows project_, so a test that changes project_ moves
  // later creates to the new project.
  projectTokenModel Planned() const {
    return {.ID = fw::StringUnknown(),
            .ProjectID = fw::StringKnown(project_),
            .Type = fw::StringKnown("write"),
            .OperatingSystem = fw::StringKnown("Linux"),
            .Secret = fw::StringUnknown()};
  }
  fw::CreateResponse Create(const projectTokenModel& plan) {
    // State starts out null, so a create that fails without writing state leaves it null. The
    // failure tests check exactly that.
    fw::CreateResponse resp{.state = fw::Data(schema_, fw::Value::Null())};
    // The plan doubles as the configuration, which is simpler than what Terraform sends: a real
    // configuration would have null, not unknown, for id and secret.
    resource_->Create(
        stop_.get_token(),
        {.config = fw::Data(schema_, Obj(plan)), .plan = fw::Data(schema_, Obj(plan))}, resp);
    return resp;
  }
  fw::ReadResponse Read(const projectTokenModel& state) {
    // The response starts with the prior state, so a read that leaves it alone keeps the token,
    // and only clearing it reports the token as gone.
    fw::ReadResponse resp{.state = fw::Data(schema_, Obj(state))};
    resource_->Read(stop_.get_token(), {.state = fw::Data(schema_, Obj(state))}, resp);
    return resp;
  }
  // Tests judge a delete by its diagnostics and by what the emulator logged and still stores, not
  // by the state in this response.
  fw::DeleteResponse Delete(const projectTokenModel& state) {
    fw::DeleteResponse resp{.state = fw::Data(schema_, Obj(state))};
    resource_->Delete(stop_.get_token(), {.state = fw::Data(schema_, Obj(state))}, resp);
    return resp;
  }
  projectTokenModel ModelOf(const fw::Data& d) {
    projectTokenModel m;
    // ASSERT macros work only in functions returning void, so a decoding error is recorded here
    // and the model is returned anyway.
    EXPECT_FALSE(d.Get(m).HasError());
    return m;
  }
  // Issues a real token through Create and returns its state. It sends a POST, so a create fault
  // still pending would hit this call, and a test that counts requests must clear the log
  // afterwards. project_ must exist in the emulator.
  projectTokenModel Existing() {
    fw::CreateResponse resp = Create(Planned());
    EXPECT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
    return ModelOf(resp.state);
  }

  // Declared first and so destroyed last: the emulator outlives the resource and the client it was
  // given.
  sandbox::Emulator sandbox_;
  std::shared_ptr<const fw::CompiledSchema> schema_;
  std::unique_ptr<fw::Resource> resource_;
  // No test requests a stop; it only supplies the token that each operation takes.
  std::stop_source stop_;
  std::string project_;
};

TEST_F(TokenLifecycleTest, CreateKeepsThePlanAndTheSecret) {
  // The answer claims another type: the planned one stays.
  projectTokenModel plan = Planned();
  // An explicit 0 must come back from state as 0, while the usage limit left null must come back
  // as null.
  plan.RatePerMinute = fw::Int64Known(0);
  // Limited to one answer so that the create made by Existing further down reaches the emulator's
  // own handling.
  sandbox_.AddFault(
      "POST", ".*/tokens",
      sandbox::Fault::WithStatus(201, R"({"token":{"id":"t-9","type":"read","secret":""}})")
          .Times(1));
  fw::CreateResponse resp = Create(plan);
  ASSERT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
  projectTokenModel state = ModelOf(resp.state);
  EXPECT_EQ(state.ID, fw::StringKnown("t-9"));
  EXPECT_EQ(state.Secret, fw::StringKnown(""));
  EXPECT_EQ(state.Type, fw::StringKnown("write"));
  EXPECT_EQ(state.RatePerMinute, fw::Int64Known(0));
  EXPECT_TRUE(state.UsageCountLimit.IsNull());

  // And a real one: the secret in state is the one the platform hashed.
  state = Existing();
  auto token = sandbox_.store().FindTokenBySecret(state.Secret.ValueString());
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(token);
  EXPECT_EQ(state.ID, fw::StringKnown(token->id));
}

TEST_F(TokenLifecycleTest, CreateFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string detail;
  };
  // The second case has a success status and must fail all the same: without a token in the answer
  // there is no id or secret to store. Its message warns of a possible stray token, which the
  // plain 409 refusal does not need.
  const std::vector<Case> cases = {
      {"refused", 409, R"({"error":"project_closed"})",
       "tidewarden API: HTTP 409 (project_closed)"},
      {"no token in the answer", 201, R"({"token":null})",
       "The API accepted the request but its answer carried no token, so its secret is lost. A "
       "token may have been issued: revoke unknown tokens of the project in the portal."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One use per case, so that a fault is spent by its own create and can't answer the next one.
    sandbox_.AddFault("POST", ".*/tokens", sandbox::Fault::WithStatus(c.status, c.body).Times(1));
    fw::CreateResponse resp = Create(Planned());
    ASSERT_EQ(resp.diagnostics.size(), 1u);
    EXPECT_EQ(resp.diagnostics[0].summary, "Token create failed");
    EXPECT_EQ(resp.diagnostics[0].detail, c.detail);
    // Nothing may be saved after a failure, or Terraform would track a token whose id and secret
    // it never received.
    EXPECT_TRUE(resp.state.IsNull());
  }
}

// The API issues the token, then the connection drops before its answer: the create is not sent
// again, and the detail says that an active token the state lacks may now exist, and where.
TEST_F(TokenLifecycleTest, CreateWhoseAnswerIsLostSaysWhatToRevoke) {
  sandbox_.AddFault("POST", ".*/tokens", sandbox::Fault::DropAnswer().Times(1));
  fw::CreateResponse resp = Create(Planned());
  ASSERT_EQ(resp.diagnostics.size(), 1u);
  EXPECT_EQ(resp.diagnostics[0].summary, "Token create failed");
  const std::string& detail = resp.diagnostics[0].detail;
  // Searched for as a part of the detail, so the surrounding transport error text can vary.
  EXPECT_NE(detail.find("connection lost before any answer; not sent again"), std::string::npos)
      << detail;
  EXPECT_NE(detail.find("\n\nA token may have been issued all the same: the provider never sends "
                        "a create twice. Project " +
                        project_ +
                        " may now have an active token that no Terraform command knows, whose "
                        "secret is lost. Revoke it in the portal (a token of the project that is "
                        "not in the Terraform state); the next apply issues a new one."),
            std::string::npos)
      << detail;
  EXPECT_TRUE(resp.state.IsNull());
  // One POST shows that the create was not retried, and one stored token shows that it took
  // effect. A retry would have issued a second token.
  EXPECT_EQ(sandbox_.requests("POST", "/api/v1/projects/" + project_ + "/tokens").size(), 1u);
  EXPECT_EQ(sandbox_.store().Tokens().size(), 1u);
}

// A plan with a null project_id (validation refuses it; a plan made without validation could
// hold it) stops before the API would see "/projects//tokens".
TEST_F(TokenLifecycleTest, CreateWithANullProjectIdCallsNothing) {
  projectTokenModel plan = Planned();
  plan.ProjectID = fw::StringNull();
  fw::CreateResponse resp = Create(plan);
  ASSERT_EQ(resp.diagnostics.size(), 1u) << resp.diagnostics.String();
  EXPECT_EQ(resp.diagnostics[0].summary, "Token create failed");
  // Tying the error to the attribute lets Terraform point at project_id in the configuration.
  EXPECT_EQ(resp.diagnostics[0].attribute, fw::Path::Root("project_id"));
  EXPECT_EQ(resp.diagnostics[0].detail,
            "Must set a configuration value for the project_id attribute as the provider has "
            "marked it as required.");
  EXPECT_TRUE(resp.state.IsNull());
  // SetUp makes its project directly in the emulator, which logs no request, so anything found
  // here would come from Create.
  EXPECT_TRUE(sandbox_.requests().empty());
}

TEST_F(TokenLifecycleTest, ReadChecksExistenceOnly) {
  struct Case {
    const char* name;
    // Runs between the create and the read, and alters the emulator's store or queues a fault for
    // the next GET.
    std::function<void(sandbox::Emulator&, const projectTokenModel&)> change;
    enum { kKept, kRemoved, kFailed } outcome;
  };
  const std::vector<Case> cases = {
      {"listed", [](auto&, auto&) {}, Case::kKept},
      {"listed but inactive",
       [](sandbox::Emulator& s, const projectTokenModel& t) {
         s.store().SetTokenActive(t.ID.ValueString(), false);
       },
       Case::kKept},
      {"revoked elsewhere, other tokens listed",
       [](sandbox::Emulator& s, const projectTokenModel& t) {
         // A second token keeps the list from being empty, so the removal must come from comparing
         // ids and not from an empty answer.
         sandbox::TokenDraft other;
         other.type = "read";
         other.operating_system = "Linux";
         ASSERT_TRUE(s.store().CreateToken(t.ProjectID.ValueString(), other).ok());
         s.store().RevokeToken(t.ID.ValueString());
       },
       Case::kRemoved},
      {"id differs in letter case only",
       [](sandbox::Emulator& s, const projectTokenModel& t) {
         std::string id = t.ID.ValueString();
         for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         // Guards the case itself: an id without lowercase letters would be unchanged by toupper,
         // and the read would then rightly keep the token. An id like "ab1" becomes "AB1" and must
         // not match.
         ASSERT_NE(id, t.ID.ValueString());
         s.AddFault(
             "GET", ".*/tokens",
             sandbox::Fault::WithStatus(200, R"({"tokens":[{"id":")" + id + R"("}]})").Times(1));
       },
       Case::kRemoved},
      {"project gone (404)",
       [](sandbox::Emulator& s, const projectTokenModel& t) {
         s.store().RemoveProject(t.ProjectID.ValueString());
       },
       Case::kRemoved},
      {"500",
       [](sandbox::Emulator& s, const projectTokenModel&) {
         // With a single use, a client that retried the GET would get the real list on its second
         // try and the read would succeed. The expected failure therefore also shows that a 500 is
         // not retried here.
         s.AddFault("GET", ".*/tokens",
                    sandbox::Fault::WithStatus(500, R"({"error":"db"})").Times(1));
       },
       Case::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own token. Those from earlier kept cases stay listed in the same project,
    // so a read has to pick out its own id.
    projectTokenModel state = Existing();
    c.change(sandbox_, state);
    fw::ReadResponse resp = Read(state);
    switch (c.outcome) {
      case Case::kKept:
        EXPECT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();
        EXPECT_EQ(resp.state.Raw(), Obj(state));  // secret included
        break;
      case Case::kRemoved:
        EXPECT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();
        EXPECT_TRUE(resp.state.IsNull());
        break;
      case Case::kFailed:
        ASSERT_EQ(resp.diagnostics.size(), 1u);
        EXPECT_EQ(resp.diagnostics[0].summary, "Token read failed");
        EXPECT_EQ(resp.diagnostics[0].detail, "tidewarden API: HTTP 500 (db)");
        // A failed read proves nothing about the token, so the state must survive. Clearing it
        // would make Terraform plan a new token while the old one may still be active.
        EXPECT_EQ(resp.state.Raw(), Obj(state));
        break;
    }
    // Existing posts to project_, so without a new project the 500 case after the 404 one would
    // already fail at its create. The other removed cases switch project too, which does no harm.
    if (c.outcome == Case::kRemoved) project_ = sandbox_.NewProject("next").id;  // 404 took it
  }
}

TEST_F(TokenLifecycleTest, DeleteRevokes) {
  projectTokenModel state = Existing();
  fw::DeleteResponse resp = Delete(state);
  EXPECT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();
  EXPECT_TRUE(sandbox_.store().Tokens().empty());
  ASSERT_EQ(
      sandbox_
          .requests("DELETE", "/api/v1/projects/" + project_ + "/tokens/" + state.ID.ValueString())
          .size(),
      1u);

  // Already gone: revoked as far as anyone can tell.
  resp = Delete(state);
  EXPECT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();

  // The pattern matches any DELETE, so the refusal is given even though this token is already
  // gone. Unlike absence, a 403 leaves open whether the token still works, so it has to surface as
  // an error.
  sandbox_.AddFault("DELETE", ".*", sandbox::Fault::WithStatus(403, R"({"error":"forbidden"})"));
  resp = Delete(state);
  ASSERT_EQ(resp.diagnostics.size(), 1u);
  EXPECT_EQ(resp.diagnostics[0].summary, "Token revoke failed");
  EXPECT_EQ(resp.diagnostics[0].detail, "tidewarden API: HTTP 403 (forbidden)");
}

TEST_F(TokenLifecycleTest, UpdateIsRefusedWithoutACall) {
  projectTokenModel state = Existing();
  // Drops the POST that Existing sent, so the empty log at the end speaks for Update alone.
  sandbox_.ClearRequests();
  fw::UpdateResponse resp{.state = fw::Data(schema_, Obj(state))};
  resource_->Update(stop_.get_token(),
                    {.config = fw::Data(schema_, Obj(state)),
                     .plan = fw::Data(schema_, Obj(state)),
                     .state = fw::Data(schema_, Obj(state))},
                    resp);
  ASSERT_EQ(resp.diagnostics.size(), 1u);
  EXPECT_EQ(resp.diagnostics[0].summary, "Internal error");
  // Every configurable attribute is meant to force a replacement, so Terraform has no reason to
  // call Update. Reaching it points to a fault in the provider, hence "Internal error" and not an
  // API message.
  EXPECT_EQ(resp.diagnostics[0].detail, "tidewarden_project_token cannot update in place");
  EXPECT_TRUE(sandbox_.requests().empty());
}

TEST_F(TokenLifecycleTest, WithoutAClientEveryOperationFailsCleanly) {
  projectTokenModel state = Existing();
  sandbox_.ClearRequests();
  // Swapped in only after a token was created with a working client. Read and Delete thus get a
  // genuine state, and the missing client is the one reason left for them to fail.
  resource_ = TokenResource();
  EXPECT_EQ(Create(Planned()).diagnostics[0].summary, "Token create failed");
  EXPECT_EQ(Read(state).diagnostics[0].summary, "Token read failed");
  EXPECT_EQ(Delete(state).diagnostics[0].summary, "Token revoke failed");
  EXPECT_TRUE(sandbox_.requests().empty());
}

}  // namespace
}  // namespace tidewarden::provider
