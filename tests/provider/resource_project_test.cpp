// The project resource: schema and planning, fill's null rules, the request bodies, and each
// lifecycle operation against the embedded API emulator (zone lookup, gone statuses, 404 as
// proof of absence, answers without a project, a missing client).
#include "provider/resource_project.h"

#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <tuple>

#include "framework/internal/planning.h"
#include "sandbox/emulator.h"

namespace tidewarden::provider {
namespace {

namespace fw = tfplugin::framework;

// The emulator accepts this organization id: a create under it succeeds and its POST path contains
// it, whereas CreateRefused uses an id that gets a 404.
constexpr const char* kOrg = "3f6c2b8e-4a1d-4f9e-b7c5-0d2e8a6f1c90";
// The id behind the zone name de01-1. The model holds the name and the API the id, so the create
// tests expect this id in the request, and the read after an import turns it back into the name.
constexpr const char* kZoneDe011 = "5b1f0c9e-2d3a-4c6b-9e1f-0a7d3c5e8b21";

// Builds the schema by calling the resource's own Schema and compiling the result, so the tests
// plan against what the provider declares. The checks here are non-fatal because the function
// returns a value, which gtest's ASSERT macros do not allow; a schema with errors is still
// returned and the calling test is marked as failed.
std::shared_ptr<const fw::CompiledSchema> ProjectSchema() {
  projectResource r;
  fw::SchemaResponse resp;
  r.Schema({}, resp);
  fw::Diagnostics diags;
  auto schema = std::make_shared<const fw::CompiledSchema>(fw::Compile(resp.schema, diags));
  EXPECT_FALSE(diags.HasError()) << diags.String();
  EXPECT_TRUE(resp.diagnostics.empty());
  return schema;
}

// Turns a model into the framework value that plans and states are made of, using the model's own
// field table. Fields omitted from a designated initializer stay null, so a test names just the
// attributes it cares about.
fw::Value Obj(const projectModel& m) { return projectModel::Fields().Write(m); }

TEST(ProjectSchemaTest, TypeNameFlagsAndDescriptions) {
  projectResource r;
  fw::MetadataResponse meta;
  r.Metadata({.provider_type_name = "tidewarden"}, meta);
  EXPECT_EQ(meta.type_name, "tidewarden_project");

  auto schema = ProjectSchema();
  EXPECT_EQ(schema->version, 0);
  EXPECT_TRUE(schema->description_is_markdown);
  EXPECT_EQ(schema->description,
            "A tidewarden project. `terraform destroy` CLOSES the project (portal semantics): "
            "write tokens are revoked immediately, stored backups stay readable until retention "
            "ends.");

  // One expected attribute. default_value tells "no default" (nullopt) from a default that happens
  // to be false, as immutable_storage has. modifiers is a count alone; what the modifiers do is
  // covered by the planning tests below.
  struct Want {
    const char* name;
    fw::Type type;
    bool required, optional, computed;
    std::string description;
    std::optional<fw::Value> default_value;
    size_t modifiers;
  };
  // The rows stand in the schema's own order because the loop below pairs them with the attributes
  // by index. Inserting or moving an attribute in the schema means doing the same here.
  const std::vector<Want> want = {
      {"id", fw::Type::String(), false, false, true, "", std::nullopt, 1},
      {"organization_id", fw::Type::String(), true, false, false,
       "Organization UUID (see the `tidewarden_organizations` data source).", std::nullopt, 1},
      {"name", fw::Type::String(), true, false, false, "Project name (max 100 characters).",
       std::nullopt, 0},
      {"availability_zone", fw::Type::String(), true, false, false,
       "Zone NAME, e.g. `de01-1` (see `tidewarden_zones`).", std::nullopt, 1},
      {"alert_email", fw::Type::String(), false, true, false, "", std::nullopt, 0},
      {"billing_reference", fw::Type::String(), false, true, false, "", std::nullopt, 0},
      {"immutable_storage", fw::Type::Bool(), false, true, true, "", fw::Value::Bool(false), 1},
      {"retention_days", fw::Type::Number(), false, true, true,
       "Retention for immutable projects; platform default when omitted.", std::nullopt, 2},
      {"auto_delete_after_retention", fw::Type::Bool(), false, true, true, "",
       fw::Value::Bool(true), 3},
      {"status", fw::Type::String(), false, false, true, "", std::nullopt, 1},
  };
  // This must be fatal: the loop indexes both lists with the same i, so a shorter attribute list
  // would be read past its end.
  ASSERT_EQ(schema->attributes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const fw::AttributeSpec& a = schema->attributes[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(a.name, want[i].name);
    EXPECT_EQ(a.type, want[i].type);
    EXPECT_EQ(a.required, want[i].required);
    EXPECT_EQ(a.optional, want[i].optional);
    EXPECT_EQ(a.computed, want[i].computed);
    EXPECT_FALSE(a.sensitive);
    EXPECT_EQ(a.description, want[i].description);
    // The markdown flag is checked just for attributes that have a description; for the others the
    // test makes no demand.
    if (!want[i].description.empty()) {
      EXPECT_TRUE(a.description_is_markdown);
    }
    EXPECT_EQ(a.default_value, want[i].default_value);
    EXPECT_EQ(a.plan_modifiers.size(), want[i].modifiers);
  }
}

// Planning through the schema: defaults, unknowns, and which changes replace the project.
TEST(ProjectSchemaTest, Planning) {
  auto schema = ProjectSchema();
  // The state before each update case. alert_email and billing_reference are left null, so a case
  // that sets one of them counts as a change.
  const projectModel prior{
      .ID = fw::StringKnown("p1"),
      .OrganizationID = fw::StringKnown(kOrg),
      .Name = fw::StringKnown("alpha"),
      .AvailabilityZone = fw::StringKnown("de01-1"),
      .ImmutableStorage = fw::BoolKnown(false),
      .RetentionDays = fw::Int64Known(30),
      .AutoDeleteAfterRetention = fw::BoolKnown(true),
      .Status = fw::StringKnown("active"),
  };
  // Configuration as Terraform proposes it: computed attributes take the prior value.
  auto proposed = [&](projectModel config) {
    // Works on its own copy, so the case's configuration stays as written and can be passed to
    // PlanChange beside the proposal. For example, a rename that leaves retention_days null is
    // proposed with 30 while the configuration still says null; that difference is how the planner
    // can tell a carried-over value from a configured one. alert_email is not computed, so a null
    // there stays null.
    if (config.ID.IsNull()) config.ID = prior.ID;
    if (config.Status.IsNull()) config.Status = prior.Status;
    if (config.ImmutableStorage.IsNull()) config.ImmutableStorage = prior.ImmutableStorage;
    if (config.RetentionDays.IsNull()) config.RetentionDays = prior.RetentionDays;
    if (config.AutoDeleteAfterRetention.IsNull()) {
      config.AutoDeleteAfterRetention = prior.AutoDeleteAfterRetention;
    }
    return config;
  };
  // The smallest valid configuration: the three required attributes, with the same values as in
  // prior. Used unchanged it must therefore plan no change at all.
  const projectModel base{.OrganizationID = fw::StringKnown(kOrg),
                          .Name = fw::StringKnown("alpha"),
                          .AvailabilityZone = fw::StringKnown("de01-1")};

  {
    SCOPED_TRACE("create: defaults planned, computed attributes unknown");
    // With a null prior there is nothing to carry over, so the proposal is the configuration
    // itself. The two booleans get their schema defaults, while id, status and retention_days have
    // none and come out unknown, to be filled from the API's answer to the create.
    fw::PlanResult r = fw::PlanChange(*schema, fw::Value::Null(), Obj(base), Obj(base));
    ASSERT_FALSE(r.diagnostics.HasError()) << r.diagnostics.String();
    projectModel plan;
    ASSERT_FALSE(fw::Data(schema, r.planned_state).Get(plan).HasError());
    EXPECT_EQ(plan.ImmutableStorage, fw::BoolKnown(false));
    EXPECT_EQ(plan.AutoDeleteAfterRetention, fw::BoolKnown(true));
    EXPECT_TRUE(plan.ID.IsUnknown());
    EXPECT_TRUE(plan.Status.IsUnknown());
    EXPECT_TRUE(plan.RetentionDays.IsUnknown());
    EXPECT_TRUE(plan.AlertEmail.IsNull());
    EXPECT_TRUE(r.requires_replace.empty());
  }

  // One update plan. replace is compared with the planner's list element by element, so the order
  // of the names matters as well as the set.
  struct Case {
    const char* name;
    projectModel config;
    std::vector<std::string> replace;  // attribute names, sorted
    fw::Int64Value retention;          // planned
  };
  // Applies one edit to a copy of base, so each row differs from the unchanged configuration just
  // by what its lambda sets.
  auto with = [&](auto change) {
    projectModel c = base;
    change(c);
    return c;
  };
  // retention_days appears in most rows because of how it is planned. Once something changes, a
  // retention left out of the configuration becomes unknown, its modifiers name it for
  // replacement, and it is then planned with the prior 30. Configured as 30 it is known and equal,
  // so the rename beside it names nothing; configured as 90 it really differs and is planned as
  // 90.
  const std::vector<Case> cases = {
      {"nothing changed: no replacement, nothing unknown", base, {}, fw::Int64Known(30)},
      {"rename with retention configured: in place",
       with([](projectModel& c) {
         c.Name = fw::StringKnown("beta");
         c.RetentionDays = fw::Int64Known(30);
       }),
       {},
       fw::Int64Known(30)},
      {"rename with retention left out: retention named, planned with its prior value",
       with([](projectModel& c) { c.Name = fw::StringKnown("beta"); }),
       {"retention_days"},
       fw::Int64Known(30)},
      {"alert_email set: retention named only through the unknown",
       with([](projectModel& c) { c.AlertEmail = fw::StringKnown("ops@example.com"); }),
       {"retention_days"},
       fw::Int64Known(30)},
      {"zone changed",
       with([](projectModel& c) { c.AvailabilityZone = fw::StringKnown("x"); }),
       {"availability_zone", "retention_days"},
       fw::Int64Known(30)},
      {"organization changed",
       with([](projectModel& c) { c.OrganizationID = fw::StringKnown("other"); }),
       {"organization_id", "retention_days"},
       fw::Int64Known(30)},
      {"immutable storage turned on",
       with([](projectModel& c) { c.ImmutableStorage = fw::BoolKnown(true); }),
       {"immutable_storage", "retention_days"},
       fw::Int64Known(30)},
      {"auto delete turned off",
       with([](projectModel& c) { c.AutoDeleteAfterRetention = fw::BoolKnown(false); }),
       {"auto_delete_after_retention", "retention_days"},
       fw::Int64Known(30)},
      {"configured retention changed",
       with([](projectModel& c) { c.RetentionDays = fw::Int64Known(90); }),
       {"retention_days"},
       fw::Int64Known(90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three objects play different parts: prior is the state, the proposal has the
    // carried-over values, and the bare configuration shows what the user actually wrote.
    fw::PlanResult r = fw::PlanChange(*schema, Obj(prior), Obj(proposed(c.config)), Obj(c.config));
    ASSERT_FALSE(r.diagnostics.HasError()) << r.diagnostics.String();
    // This is the planner's raw list, including attributes whose planned value ends up unchanged.
    // PlanningOverAssumedValues filters the same list down to the names that lead to a
    // replacement.
    std::vector<std::string> replace;
    for (const fw::Path& p : r.requires_replace) replace.push_back(p.String());
    EXPECT_EQ(replace, c.replace);
    projectModel plan;
    ASSERT_FALSE(fw::Data(schema, r.planned_state).Get(plan).HasError());
    EXPECT_EQ(plan.RetentionDays, c.retention);
    // id and status are planned with their prior values even in the rows that name a replacement;
    // they do not turn unknown as they do in a create.
    EXPECT_EQ(plan.ID, prior.ID);
    EXPECT_EQ(plan.Status, prior.Status);
  }
}

// The private data an import leaves: the zone and auto_delete_after_retention are assumed. The
// keys are stored in users' states, so they are spelled out here.
fw::PrivateState Assumed(bool zone, bool auto_delete) {
  fw::PrivateState p;
  // A flag that is false leaves its key out instead of storing "false". The tests compare whole
  // private states for equality, so a leftover key with another value would not match.
  if (zone) p.Set("assumed.availability_zone", "true");
  if (auto_delete) p.Set("assumed.auto_delete_after_retention", "true");
  return p;
}

// An adopted project's zone (when no listed zone had its id) and auto_delete_after_retention are
// the configuration's word alone: a plan records a configured value in place, the first one and
// every later one, and never replaces over it. Values the provider knows (it created the
// project, or the read named the zone from its id) still replace the project when they change.
TEST(ProjectSchemaTest, PlanningOverAssumedValues) {
  auto schema = ProjectSchema();
  // The state of an adopted project. auto_delete_after_retention is left null because the API does
  // not report it; each case then sets that field and the zone to its own prior values.
  const projectModel adopted{
      .ID = fw::StringKnown("p1"),
      .OrganizationID = fw::StringKnown(kOrg),
      .Name = fw::StringKnown("alpha"),
      .AvailabilityZone = fw::StringKnown("de01-1"),
      .ImmutableStorage = fw::BoolKnown(false),
      .RetentionDays = fw::Int64Known(30),
      .Status = fw::StringKnown("active"),
  };
  // Each case combines a prior value, a configured value and the private data that says whether
  // the prior value is merely assumed. The same change of value gives a different plan depending
  // on that private data.
  struct Case {
    const char* name;
    fw::PrivateState private_state;
    fw::StringValue prior_zone;
    fw::BoolValue prior_auto_delete;
    fw::StringValue zone;              // configured
    fw::BoolValue auto_delete;         // configured (null: left out)
    std::vector<std::string> replace;  // attribute names Terraform acts on
    fw::BoolValue want_auto_delete;    // planned
    std::string warning{};             // "from to" of the recorded-only warning; "": none
  };
  const fw::StringValue de011 = fw::StringKnown("de01-1"), de012 = fw::StringKnown("de01-2");
  const fw::BoolValue null = fw::BoolNull(), yes = fw::BoolKnown(true), no = fw::BoolKnown(false);
  // Compare the rows that leave auto_delete_after_retention out over a prior false. With the
  // assumed mark the plan keeps false and replaces nothing. Without it the schema default true
  // applies, differs from false and replaces the project. The zone works alike: de01-1 to de01-2
  // is recorded in place while the zone is marked as assumed, and replaces the project once that
  // mark is gone.
  const std::vector<Case> cases = {
      {"imported, left out: stays null, not the default",
       Assumed(false, true),
       de011,
       null,
       de011,
       null,
       {},
       null},
      {"imported, configured false: recorded",
       Assumed(false, true),
       de011,
       null,
       de011,
       no,
       {},
       no,
       "null to false"},
      {"imported, configured true: recorded",
       Assumed(false, true),
       de011,
       null,
       de011,
       yes,
       {},
       yes,
       "null to true"},
      {"a later change: recorded",
       Assumed(false, true),
       de011,
       no,
       de011,
       yes,
       {},
       yes,
       "false to true"},
      {"the recorded value configured again: no change, no warning",
       Assumed(false, true),
       de011,
       no,
       de011,
       no,
       {},
       no},
      {"left out later: the recorded value stays",
       Assumed(false, true),
       de011,
       no,
       de011,
       null,
       {},
       no},
      {"zone no listed zone had: the configured one recorded",
       Assumed(true, true),
       fw::StringNull(),
       null,
       de011,
       null,
       {},
       null},
      {"zone not known until apply: recorded",
       Assumed(true, true),
       fw::StringNull(),
       null,
       fw::StringUnknown(),
       null,
       {},
       null},
      {"a recorded zone corrected: recorded",
       Assumed(true, true),
       de011,
       null,
       de012,
       null,
       {},
       null},
      {"a zone the read named, changed: replaced",
       Assumed(false, true),
       de011,
       null,
       de012,
       null,
       {"availability_zone"},
       null},
      {"created by Terraform, changed: replaced",
       fw::PrivateState(),
       de011,
       yes,
       de011,
       no,
       {"auto_delete_after_retention"},
       no},
      {"created by Terraform, left out: the default, replaced",
       fw::PrivateState(),
       de011,
       no,
       de011,
       null,
       {"auto_delete_after_retention"},
       yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the values one case sets do not leak into the next.
    projectModel prior = adopted;
    prior.AvailabilityZone = c.prior_zone;
    prior.AutoDeleteAfterRetention = c.prior_auto_delete;
    const projectModel cfg{.OrganizationID = fw::StringKnown(kOrg),
                           .Name = fw::StringKnown("alpha"),
                           .AvailabilityZone = c.zone,
                           .AutoDeleteAfterRetention = c.auto_delete};
    // As Terraform proposes it: computed attributes the configuration leaves null keep the
    // prior value.
    projectModel proposed = cfg;
    // The zone and the name are required, so they stay as configured, including a zone that is
    // still unknown. The fields set here are the computed ones that cfg leaves null.
    proposed.ID = prior.ID;
    proposed.Status = prior.Status;
    proposed.ImmutableStorage = prior.ImmutableStorage;
    proposed.RetentionDays = prior.RetentionDays;
    // In the imported rows the prior value may itself be null, and then the proposal stays null
    // too. The plan must leave it so instead of filling in the default true.
    if (cfg.AutoDeleteAfterRetention.IsNull()) {
      proposed.AutoDeleteAfterRetention = prior.AutoDeleteAfterRetention;
    }
    // The last argument is what separates this test from Planning: the plan modifiers need the
    // private data to tell an assumed value from one the provider knows.
    fw::PlanResult r =
        fw::PlanChange(*schema, Obj(prior), Obj(proposed), Obj(cfg), c.private_state);
    ASSERT_FALSE(r.diagnostics.HasError()) << r.diagnostics.String();
    projectModel plan;
    ASSERT_FALSE(fw::Data(schema, r.planned_state).Get(plan).HasError());
    // Terraform replaces only for a named attribute whose planned value differs from the prior
    // one: retention_days is named (unknown when its modifier runs) but planned unchanged.
    std::vector<std::string> replace;
    // Keeps a named path just when its planned and prior values differ. In the row that moves a
    // known zone to de01-2, availability_zone stays in the list, while retention_days is 30 on
    // both sides and drops out.
    for (const fw::Path& p : r.requires_replace) {
      if (!(fw::Data(schema, r.planned_state).GetAttribute(p) ==
            fw::Data(schema, Obj(prior)).GetAttribute(p))) {
        replace.push_back(p.String());
      }
    }
    EXPECT_EQ(replace, c.replace);
    // A recorded change reads as "update in-place" in the plan: the warning says the project
    // itself keeps its value.
    if (c.warning.empty()) {
      // Empty is stricter than free of errors: a stray warning fails the case too. This includes
      // the rows that record a zone, since the warning is about auto_delete_after_retention alone.
      EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics.String();
    } else {
      ASSERT_EQ(r.diagnostics.size(), 1u) << r.diagnostics.String();
      const fw::Diagnostic& d = r.diagnostics[0];
      EXPECT_EQ(d.severity, fw::Severity::kWarning);
      EXPECT_EQ(d.summary, "Value recorded in the state only");
      EXPECT_EQ(d.attribute, fw::Path::Root("auto_delete_after_retention"));
      // c.warning supplies the middle of the sentence: "null to false" gives "changes from null to
      // false in the Terraform state only". The text is compared whole, so a change of wording in
      // the provider has to be made here as well.
      EXPECT_EQ(d.detail,
                "auto_delete_after_retention of this imported project changes from " + c.warning +
                    " in the Terraform state only: the API neither reports nor changes it, so "
                    "the project keeps the value it was created with and no request is sent. "
                    "Make the configuration say what the project has; to change it, replace the "
                    "project on purpose (terraform apply -replace=ADDRESS), which closes it and "
                    "creates a new one.");
    }
    // The planned zone equals the configured one in every row, even when that is unknown until
    // apply; what the rows differ in is whether the change replaces the project.
    EXPECT_EQ(plan.AvailabilityZone, c.zone);
    EXPECT_EQ(plan.AutoDeleteAfterRetention, c.want_auto_delete);
    EXPECT_EQ(plan.RetentionDays, fw::Int64Known(30));
    EXPECT_EQ(plan.ID, prior.ID);
  }
}

// An API project with only the three nullable fields set.
api::Project Rec(std::optional<std::string> alert = std::nullopt,
                 std::optional<std::string> billing = std::nullopt,
                 std::optional<int64_t> retention = std::nullopt) {
  // The remaining members keep the defaults of api::Project. An argument left out stays absent,
  // which is different from an empty string or a retention of 0.
  api::Project p;
  p.AlertEmail = std::move(alert);
  p.BillingReference = std::move(billing);
  p.RetentionDays = retention;
  return p;
}

TEST(ProjectFillTest, NullRulesAndUntouchedFields) {
  // before matters as much as record: for the two text fields fill looks at the value already in
  // the model to choose between null and an empty string.
  struct Case {
    const char* name;
    api::Project record;
    projectModel before;  // the model fill starts from
    fw::StringValue alert, billing;
    fw::Int64Value retention;
  };
  // Two fields that fill has to leave alone. auto_delete_after_retention is false here, unlike the
  // schema's default of true, so a fill that wrote the default would be noticed.
  const projectModel planned{.AvailabilityZone = fw::StringKnown("de01-1"),
                             .AutoDeleteAfterRetention = fw::BoolKnown(false)};
  auto plannedWith = [&](fw::StringValue alert, fw::StringValue billing) {
    projectModel m = planned;
    m.AlertEmail = std::move(alert);
    m.BillingReference = std::move(billing);
    return m;
  };
  const std::vector<Case> cases = {
      {"values taken", Rec("a@b.c", "B-1", 14), planned, fw::StringKnown("a@b.c"),
       fw::StringKnown("B-1"), fw::Int64Known(14)},
      {"absent members are null", Rec(), planned, fw::StringNull(), fw::StringNull(),
       fw::Int64Null()},
      {"empty strings are null when nothing was planned", Rec("", "", std::nullopt), planned,
       fw::StringNull(), fw::StringNull(), fw::Int64Null()},
      {"retention 0 is a value", Rec(std::nullopt, std::nullopt, 0), planned, fw::StringNull(),
       fw::StringNull(), fw::Int64Known(0)},
      {"a planned empty string survives an empty answer", Rec("", "", std::nullopt),
       plannedWith(fw::StringKnown(""), fw::StringKnown("")), fw::StringKnown(""),
       fw::StringKnown(""), fw::Int64Null()},
      {"a planned empty string survives an absent answer", Rec(),
       plannedWith(fw::StringKnown(""), fw::StringKnown("")), fw::StringKnown(""),
       fw::StringKnown(""), fw::Int64Null()},
      {"a planned value the API dropped becomes null", Rec(),
       plannedWith(fw::StringKnown("a@b.c"), fw::StringKnown("B-1")), fw::StringNull(),
       fw::StringNull(), fw::Int64Null()},
      {"the API's text wins over a planned empty string", Rec("x@y.z", "B-2", std::nullopt),
       plannedWith(fw::StringKnown(""), fw::StringKnown("")), fw::StringKnown("x@y.z"),
       fw::StringKnown("B-2"), fw::Int64Null()},
      {"an unknown plan value is not kept", Rec("", std::nullopt, std::nullopt),
       plannedWith(fw::StringUnknown(), fw::StringUnknown()), fw::StringNull(), fw::StringNull(),
       fw::Int64Null()},
  };
  projectResource r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fill edits the model in place, so it gets a copy and the case's own starting model stays
    // unchanged.
    projectModel m = c.before;
    r.fill(m, c.record);
    EXPECT_EQ(m.AlertEmail, c.alert);
    EXPECT_EQ(m.BillingReference, c.billing);
    EXPECT_EQ(m.RetentionDays, c.retention);
    EXPECT_EQ(m.AvailabilityZone, fw::StringKnown("de01-1"));
    EXPECT_EQ(m.AutoDeleteAfterRetention, fw::BoolKnown(false));
  }

  // The five plain fields are known even when the API sent nothing for them.
  projectModel m;
  // Starts from a model whose fields are all null. The plain fields come back as known empty
  // strings, or false, and not as null, while the two fields that fill does not touch remain null.
  r.fill(m, Rec());
  for (const fw::StringValue* v : {&m.ID, &m.OrganizationID, &m.Name, &m.Status}) {
    EXPECT_EQ(*v, fw::StringKnown(""));
  }
  EXPECT_EQ(m.ImmutableStorage, fw::BoolKnown(false));
  EXPECT_TRUE(m.AvailabilityZone.IsNull());
  EXPECT_TRUE(m.AutoDeleteAfterRetention.IsNull());
}

// Both bodies are built from the same plan. The update body has just the name, the alert address
// and the billing reference, so the other attributes of a plan cannot be changed through it.
TEST(ProjectBodyTest, CreateAndUpdateBodies) {
  struct Case {
    const char* name;
    projectModel plan;
    api::CreateProjectRequest create;
    api::UpdateProjectRequest update;
  };
  // Retention is unknown, as it is in the plan of a create that leaves it out. Such a value must
  // be left out of the request so that the platform can choose its default.
  const projectModel required{.Name = fw::StringKnown("alpha"),
                              .ImmutableStorage = fw::BoolKnown(false),
                              .RetentionDays = fw::Int64Unknown(),
                              .AutoDeleteAfterRetention = fw::BoolKnown(true)};
  auto with = [&](auto change) {
    projectModel m = required;
    change(m);
    return m;
  };
  // A member not named in an expected body has its default: false for the booleans, absent for the
  // optional ones. That is why "everything set", which turns auto delete off, does not mention
  // AutoDeleteAfterRetention.
  const std::vector<Case> cases = {
      {"required attributes only",
       required,
       {.Name = "alpha", .AvailabilityZoneID = "z", .AutoDeleteAfterRetention = true},
       {.Name = "alpha"}},
      {"everything set",
       with([](projectModel& m) {
         m.AlertEmail = fw::StringKnown("a@b.c");
         m.BillingReference = fw::StringKnown("B-1");
         m.ImmutableStorage = fw::BoolKnown(true);
         m.RetentionDays = fw::Int64Known(90);
         m.AutoDeleteAfterRetention = fw::BoolKnown(false);
       }),
       {.Name = "alpha",
        .AvailabilityZoneID = "z",
        .ImmutableStorage = true,
        .AlertEmail = "a@b.c",
        .BillingReference = "B-1",
        .RetentionDays = 90},
       {.Name = "alpha", .AlertEmail = "a@b.c", .BillingReference = "B-1"}},
      {"empty strings and a zero retention are sent",
       with([](projectModel& m) {
         // A known empty string or zero is a value the user chose, so it is present in the body;
         // null or unknown text and numbers are absent.
         m.AlertEmail = fw::StringKnown("");
         m.BillingReference = fw::StringKnown("");
         m.RetentionDays = fw::Int64Known(0);
       }),
       {.Name = "alpha",
        .AvailabilityZoneID = "z",
        .AutoDeleteAfterRetention = true,
        .AlertEmail = "",
        .BillingReference = "",
        .RetentionDays = 0},
       {.Name = "alpha", .AlertEmail = "", .BillingReference = ""}},
      {"null booleans are sent as false",
       with([](projectModel& m) {
         // One boolean is null and the other unknown, and both end up as false. Retention is null
         // here and unknown in the base plan, and both leave the member out.
         m.ImmutableStorage = fw::BoolNull();
         m.AutoDeleteAfterRetention = fw::BoolUnknown();
         m.RetentionDays = fw::Int64Null();
       }),
       {.Name = "alpha", .AvailabilityZoneID = "z"},
       {.Name = "alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone id is a separate argument because the plan holds just the zone's name; Create has
    // to look the id up before it can build this body.
    EXPECT_TRUE(projectCreateBody(c.plan, "z") == c.create);
    EXPECT_TRUE(projectUpdateBody(c.plan) == c.update);
  }
}

// ---- Lifecycle against the emulator.

class ProjectLifecycleTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so each one gets its own emulator and store. The
  // sandbox is started before its URLs are handed to the client, and a failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    ASSERT_TRUE(sandbox_.Start());
    schema_ = ProjectSchema();
    resource_.client = api::NewClient(sandbox_.api_url(), sandbox_.token_url(), "sandbox-key");
  }

  // The plan that a minimal configuration leads to: the defaults are filled in, and id, status and
  // retention are unknown, as the create part of the Planning test shows. The optional text
  // attributes are null.
  projectModel Planned(std::string name, std::string zone = "de01-1") const {
    return projectModel{.ID = fw::StringUnknown(),
                        .OrganizationID = fw::StringKnown(kOrg),
                        .Name = fw::StringKnown(std::move(name)),
                        .AvailabilityZone = fw::StringKnown(std::move(zone)),
                        .ImmutableStorage = fw::BoolKnown(false),
                        .RetentionDays = fw::Int64Unknown(),
                        .AutoDeleteAfterRetention = fw::BoolKnown(true),
                        .Status = fw::StringUnknown()};
  }

  // The response starts with a null state, so a state that is still null afterwards means that the
  // create recorded nothing. The plan also serves as the configuration here.
  fw::CreateResponse Create(const projectModel& plan) {
    fw::CreateResponse resp{.state = fw::Data(schema_, fw::Value::Null())};
    resource_.Create(stop_.get_token(),
                     {.config = fw::Data(schema_, Obj(plan)), .plan = fw::Data(schema_, Obj(plan))},
                     resp);
    return resp;
  }
  // The response starts as a copy of the current state and private data. A read that fails must
  // leave both as they are, and one that finds the project gone must set the state to null, so the
  // tests can tell the two apart.
  fw::ReadResponse Read(const projectModel& state,
                        const fw::PrivateState& private_state = fw::PrivateState()) {
    fw::ReadResponse resp{.state = fw::Data(schema_, Obj(state)), .private_state = private_state};
    resource_.Read(stop_.get_token(),
                   {.state = fw::Data(schema_, Obj(state)), .private_state = private_state}, resp);
    return resp;
  }
  // The response starts with the prior state, not the plan. A failed update that leaves it alone
  // therefore keeps what was last known to be true, and a successful one has to write the new
  // state itself.
  fw::UpdateResponse Update(const projectModel& prior, const projectModel& plan,
                            const fw::PrivateState& private_state = fw::PrivateState()) {
    fw::UpdateResponse resp{.state = fw::Data(schema_, Obj(prior)), .private_state = private_state};
    resource_.Update(stop_.get_token(),
                     {.config = fw::Data(schema_, Obj(plan)),
                      .plan = fw::Data(schema_, Obj(plan)),
                      .state = fw::Data(schema_, Obj(prior)),
                      .private_state = private_state},
                     resp);
    return resp;
  }
  // The tests judge a delete by its diagnostics: an empty list stands for a project that may leave
  // the state, and an error for one that must stay.
  fw::DeleteResponse Delete(const projectModel& state) {
    fw::DeleteResponse resp{.state = fw::Data(schema_, Obj(state))};
    resource_.Delete(stop_.get_token(), {.state = fw::Data(schema_, Obj(state))}, resp);
    return resp;
  }
  projectModel ModelOf(const fw::Data& d) {
    projectModel m;
    EXPECT_FALSE(d.Get(m).HasError());
    return m;
  }
  // A project created through the resource, as its state.
  projectModel Existing() {
    // Clearing the request log removes the zone lookup and the POST of this create, so the request
    // counts in a test cover just what follows. Each call adds one more project to the same store.
    fw::CreateResponse resp = Create(Planned("alpha"));
    EXPECT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
    sandbox_.ClearRequests();
    return ModelOf(resp.state);
  }

  sandbox::Emulator sandbox_;
  std::shared_ptr<const fw::CompiledSchema> schema_;
  projectResource resource_;
  // No test asks it to stop, so the tokens it hands out never cancel an operation.
  std::stop_source stop_;
};

TEST_F(ProjectLifecycleTest, CreateFillsTheStateFromTheAnswer) {
  fw::CreateResponse resp = Create(Planned("alpha"));
  ASSERT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
  projectModel state = ModelOf(resp.state);
  auto stored = sandbox_.store().Projects();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(state.ID, fw::StringKnown(stored[0].id));
  EXPECT_EQ(state.Status, fw::StringKnown("active"));
  EXPECT_EQ(state.RetentionDays, fw::Int64Known(30));  // the platform's default
  EXPECT_EQ(state.AvailabilityZone, fw::StringKnown("de01-1"));
  EXPECT_EQ(state.AutoDeleteAfterRetention, fw::BoolKnown(true));
  EXPECT_TRUE(state.AlertEmail.IsNull());
  // The model keeps the zone's name while the stored project has its id, which shows that Create
  // translated one into the other.
  EXPECT_EQ(stored[0].availability_zone_id, kZoneDe011);

  auto posts =
      sandbox_.requests("POST", std::string("/api/v1/organizations/") + kOrg + "/projects");
  ASSERT_EQ(posts.size(), 1u);
  // The body is compared as text, so the order of the members counts too. The null alert address
  // and billing reference and the unknown retention are left out altogether; an update, by
  // contrast, sends its nulls.
  EXPECT_EQ(posts[0].body, R"({"auto_delete_after_retention":true,"availability_zone_id":")" +
                               std::string(kZoneDe011) +
                               R"(","immutable_storage":false,"name":"alpha"})");
}

TEST_F(ProjectLifecycleTest, ZoneLookupFailures) {
  // A second zone named ch01-1 that is active: the first one of that name still decides.
  sandbox::Zone late;
  // The emulator already lists a ch01-1 that is under maintenance, and this one comes after it.
  // The lookup must report the first match and not search on for an active one.
  late.id = "late-active";
  late.name = "ch01-1";
  late.status = "active";
  sandbox_.store().PutZone(late);
  struct Case {
    const char* name;
    std::string zone;
    bool listing_fails;
    std::string detail;
  };
  // Names are matched exactly, so "DE01-1" is unknown although de01-1 exists. The name is quoted
  // in the message and a quote inside it is escaped: a"b is shown as "a\"b".
  const std::vector<Case> cases = {
      {"letter case differs", "DE01-1", false, R"(unknown availability zone "DE01-1")"},
      {"quotes escaped", "a\"b", false, R"(unknown availability zone "a\"b")"},
      {"first match not active", "ch01-1", false, R"(availability zone "ch01-1" is maintenance)"},
      {"listing answers 500", "de01-1", true, "tidewarden API: HTTP 500 (boom)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listing_fails) {
      // The fault applies to one request. A second GET would get the normal list and the create
      // would succeed, so the expected failure also shows that a 500 is not retried.
      sandbox_.AddFault("GET", "/api/v1/zones",
                        sandbox::Fault::WithStatus(500, R"({"error":"boom"})").Times(1));
    }
    fw::CreateResponse resp = Create(Planned("alpha", c.zone));
    ASSERT_EQ(resp.diagnostics.size(), 1u) << resp.diagnostics.String();
    const fw::Diagnostic& d = resp.diagnostics[0];
    EXPECT_EQ(d.summary, "Zone lookup failed");
    EXPECT_EQ(d.detail, c.detail);
    // A failed lookup is tied to the zone attribute, so Terraform can point at that line of the
    // configuration. A create that the API refuses carries no attribute, as CreateRefused checks.
    EXPECT_EQ(d.attribute, fw::Path::Root("availability_zone"));
    EXPECT_TRUE(resp.state.IsNull());
  }
  EXPECT_TRUE(sandbox_.store().Projects().empty());
}

// The API creates the project, then the connection drops before its answer: the create is not
// sent again, and the detail says what to look for and how to adopt it.
TEST_F(ProjectLifecycleTest, CreateWhoseAnswerIsLostSaysWhatToLookFor) {
  sandbox_.AddFault("POST", ".*/projects", sandbox::Fault::DropAnswer().Times(1));
  fw::CreateResponse resp = Create(Planned("alpha \"prod\""));
  ASSERT_EQ(resp.diagnostics.size(), 1u);
  EXPECT_EQ(resp.diagnostics[0].summary, "Create failed");
  const std::string& detail = resp.diagnostics[0].detail;
  EXPECT_NE(detail.find("connection lost before any answer; not sent again"), std::string::npos)
      << detail;
  // The hint quotes the project name with its inner quotes escaped, so alpha "prod" stays readable
  // as one name. It is needed because the state stays null: Terraform has no record of a project
  // that may well exist.
  EXPECT_NE(detail.find("\n\nThe project may have been created all the same: the provider never "
                        "sends a create twice. Before applying again, look in the portal for a "
                        "project named \"alpha \\\"prod\\\"\" in organization " +
                        std::string(kOrg) +
                        ". If it is there, adopt it with\n\n  terraform import ADDRESS "
                        "PROJECT_ID\n\nwhere ADDRESS is this resource's address (shown above) and "
                        "PROJECT_ID the project's id; otherwise the next apply creates a second "
                        "project."),
            std::string::npos)
      << detail;
  EXPECT_TRUE(resp.state.IsNull());
  // The two counts belong together: one POST shows that the request was not repeated, and one
  // stored project shows that it took effect although its answer was lost.
  EXPECT_EQ(
      sandbox_.requests("POST", std::string("/api/v1/organizations/") + kOrg + "/projects").size(),
      1u);
  EXPECT_EQ(sandbox_.store().Projects().size(), 1u);
}

TEST_F(ProjectLifecycleTest, CreateRefused) {
  projectModel plan = Planned("alpha");
  // The zone is valid, so the lookup passes and it is the POST that gets refused. The detail is
  // compared whole: a refusal means that no project was made, so the advice about adopting one
  // must not appear.
  plan.OrganizationID = fw::StringKnown("no-such-org");
  fw::CreateResponse resp = Create(plan);
  ASSERT_EQ(resp.diagnostics.size(), 1u);
  EXPECT_EQ(resp.diagnostics[0].summary, "Create failed");
  EXPECT_EQ(resp.diagnostics[0].detail, "tidewarden API: HTTP 404 (organization_not_found)");
  EXPECT_FALSE(resp.diagnostics[0].attribute);
  EXPECT_TRUE(resp.state.IsNull());
}

TEST_F(ProjectLifecycleTest, ReadRefreshesOrRemoves) {
  struct Case {
    const char* name;
    std::function<void(sandbox::Emulator&, const std::string& id)> change;
    enum { kKept, kRemoved, kFailed } outcome;
    // Its meaning follows from the outcome: the expected status when the project is kept, the
    // diagnostic's detail when the read fails, and unused when the project is removed.
    std::string status_or_detail;
  };
  // The statuses that count as gone are matched exactly. "closed" removes the project from the
  // state, while "Closed" is an unknown status and keeps it, so a status the provider does not
  // recognize cannot make Terraform forget a project.
  const std::vector<Case> cases = {
      {"unchanged", [](auto&, auto&) {}, Case::kKept, "active"},
      {"an unknown status keeps it",
       [](sandbox::Emulator& s, auto& id) { s.store().SetProjectStatus(id, "Closed"); },
       Case::kKept, "Closed"},
      {"closing", [](sandbox::Emulator& s, auto& id) { s.store().SetProjectStatus(id, "closing"); },
       Case::kRemoved, ""},
      {"closed", [](sandbox::Emulator& s, auto& id) { s.store().SetProjectStatus(id, "closed"); },
       Case::kRemoved, ""},
      {"deleted", [](sandbox::Emulator& s, auto& id) { s.store().SetProjectStatus(id, "deleted"); },
       Case::kRemoved, ""},
      {"404", [](sandbox::Emulator& s, auto& id) { s.store().RemoveProject(id); }, Case::kRemoved,
       ""},
      {"500",
       [](sandbox::Emulator& s, auto&) {
         s.AddFault("GET", "/api/v1/projects/.*",
                    sandbox::Fault::WithStatus(500, R"({"error":"db"})").Times(1));
       },
       Case::kFailed, "tidewarden API: HTTP 500 (db)"},
      {"2xx without a project",
       [](sandbox::Emulator& s, auto&) {
         s.AddFault("GET", "/api/v1/projects/.*", sandbox::Fault::WithStatus(200, "{}").Times(1));
       },
       Case::kFailed, "The API reported success but its answer carried no project."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case creates its own project in the shared emulator, since some cases close or remove
    // theirs. The faults are used up by the one read of their case and do not reach the next.
    projectModel state = Existing();
    // Held by the state only: the API never reports them.
    state.AutoDeleteAfterRetention = fw::BoolKnown(false);
    // The project was created without an alert address, so the API has none to report; the empty
    // string survives through the rule in fill that keeps a known "".
    state.AlertEmail = fw::StringKnown("");
    c.change(sandbox_, state.ID.ValueString());
    fw::ReadResponse resp = Read(state);
    switch (c.outcome) {
      case Case::kKept: {
        ASSERT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
        projectModel next = ModelOf(resp.state);
        EXPECT_EQ(next.Status, fw::StringKnown(c.status_or_detail));
        EXPECT_EQ(next.AvailabilityZone, fw::StringKnown("de01-1"));
        EXPECT_EQ(next.AutoDeleteAfterRetention, fw::BoolKnown(false));
        EXPECT_EQ(next.AlertEmail, fw::StringKnown(""));
        break;
      }
      case Case::kRemoved:
        // A tracked project that is gone leaves the state without even a warning; Terraform then
        // plans to create it again.
        EXPECT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();
        EXPECT_TRUE(resp.state.IsNull());
        break;
      case Case::kFailed:
        ASSERT_EQ(resp.diagnostics.size(), 1u);
        EXPECT_EQ(resp.diagnostics[0].summary, "Read failed");
        EXPECT_EQ(resp.diagnostics[0].detail, c.status_or_detail);
        // The state must be exactly the one passed in. If a server error or an empty answer
        // cleared it, Terraform would take the project for gone and plan a second one.
        EXPECT_EQ(resp.state.Raw(), Obj(state));
        break;
    }
  }
}

// The read after an import finds availability_zone null and looks the name up by the record's
// zone id, which makes the zone known; a read with a zone in its state never lists the zones.
TEST_F(ProjectLifecycleTest, ReadAfterImportNamesTheZone) {
  sandbox::Zone retired;  // listed after an active zone of the same name: the id decides
  retired.id = "retired-de01-2";
  retired.name = "de01-2-old";
  retired.status = "retired";
  sandbox_.store().PutZone(retired);
  struct Case {
    const char* name;
    std::string zone_id;  // the project's, on the API
    fw::StringValue prior_zone;
    std::optional<sandbox::Fault> zones_fault;
    fw::StringValue want_zone;  // when the read succeeds
    size_t listings;
    std::string failure;  // "Read failed" detail; empty: success
  };
  // Naming a zone by its id accepts any status, as the retired zone shows, whereas the lookup for
  // a create demands an active one. An id that no listed zone has is not an error: the name stays
  // null for the configuration to supply. Without a zone id there is nothing to look up, so the
  // list is not requested.
  const std::vector<Case> cases = {
      {"imported: named from the list", kZoneDe011, fw::StringNull(), std::nullopt,
       fw::StringKnown("de01-1"), 1, ""},
      {"imported: a zone of any status", "retired-de01-2", fw::StringNull(), std::nullopt,
       fw::StringKnown("de01-2-old"), 1, ""},
      {"imported: no listed zone has the id", "no-such-zone", fw::StringNull(), std::nullopt,
       fw::StringNull(), 1, ""},
      {"imported: the record has no zone id", "", fw::StringNull(), std::nullopt, fw::StringNull(),
       0, ""},
      {"imported: the listing fails", kZoneDe011, fw::StringNull(),
       sandbox::Fault::WithStatus(500, R"({"error":"boom"})").Times(1), fw::StringNull(), 1,
       "tidewarden API: HTTP 500 (boom)"},
      {"a zone in the state is kept without a listing", "no-such-zone", fw::StringKnown("mine"),
       std::nullopt, fw::StringKnown("mine"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Project p = sandbox_.NewProject("alpha");
    // p is a copy, so the changed zone id reaches the emulator through PutProject and not through
    // this assignment.
    p.availability_zone_id = c.zone_id;
    sandbox_.store().PutProject(p);
    // What an import leaves: the id alone, or a state with a zone already in it.
    projectModel prior{.ID = fw::StringKnown(p.id), .AvailabilityZone = c.prior_zone};
    if (c.zones_fault) sandbox_.AddFault("GET", "/api/v1/zones", *c.zones_fault);
    sandbox_.ClearRequests();
    fw::ReadResponse resp = Read(prior, Assumed(true, true));
    // Counted before the failure branch, so the number of listings is checked for failed reads
    // too. One listing in the failing case means that the 500 was not retried.
    EXPECT_EQ(sandbox_.requests("GET", "/api/v1/zones").size(), c.listings);
    if (!c.failure.empty()) {
      ASSERT_EQ(resp.diagnostics.size(), 1u) << resp.diagnostics.String();
      EXPECT_EQ(resp.diagnostics[0].summary, "Read failed");
      EXPECT_EQ(resp.diagnostics[0].detail, c.failure);
      EXPECT_EQ(resp.state.Raw(), Obj(prior));
      continue;
    }
    ASSERT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
    projectModel next = ModelOf(resp.state);
    EXPECT_EQ(next.AvailabilityZone, c.want_zone);
    EXPECT_EQ(next.Name, fw::StringKnown("alpha"));
    EXPECT_TRUE(next.AutoDeleteAfterRetention.IsNull());
    // Only a zone the read named stops being assumed; auto_delete_after_retention always is.
    const bool named = c.prior_zone.IsNull() && c.want_zone.IsKnown();
    EXPECT_EQ(resp.private_state, Assumed(!named, true));
  }
}

// The read after an import of a closed project fails and says why, instead of dropping the
// project (which Terraform reports as a non-existent object); a tracked project that closes
// still just leaves the state (ReadRefreshesOrRemoves).
TEST_F(ProjectLifecycleTest, ImportOfAClosedProjectSaysItIsClosed) {
  for (const char* status : {"closing", "closed", "deleted"}) {
    SCOPED_TRACE(status);
    sandbox::Project p = sandbox_.NewProject("alpha");
    sandbox_.store().SetProjectStatus(p.id, status);
    // The id alone together with both marks is what ImportState leaves behind.
    // ReadRefreshesOrRemoves uses the same three statuses with a full state and no marks, and
    // there the project is dropped silently.
    const projectModel imported{.ID = fw::StringKnown(p.id)};
    fw::ReadResponse resp = Read(imported, Assumed(true, true));
    ASSERT_EQ(resp.diagnostics.size(), 1u) << resp.diagnostics.String();
    EXPECT_EQ(resp.diagnostics[0].summary, "Cannot import a closed project");
    EXPECT_EQ(resp.diagnostics[0].detail,
              "Project \"" + p.id + "\" is " + status +
                  ": closed projects cannot be imported, as they take no more changes. Import an "
                  "active project, or let Terraform create a new one.");
    EXPECT_EQ(resp.state.Raw(), Obj(imported));
  }
}

// Validation refuses a null Required attribute; an operation handed one anyway (a plan made
// without validation) stops with its own summary before it calls the API.
TEST_F(ProjectLifecycleTest, NullRequiredAttributesNeverReachTheAPI) {
  // This is the one project the store may hold at the end. Existing also clears the log, so the
  // final check for no requests covers all the cases.
  projectModel prior = Existing();
  struct Case {
    const char* attribute;
    std::function<void(projectModel&)> clear;
  };
  const std::vector<Case> cases = {
      {"organization_id", [](projectModel& m) { m.OrganizationID = fw::StringNull(); }},
      {"name", [](projectModel& m) { m.Name = fw::StringNull(); }},
      {"availability_zone", [](projectModel& m) { m.AvailabilityZone = fw::StringNull(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    projectModel create = Planned("alpha");
    c.clear(create);
    projectModel update = prior;
    c.clear(update);
    // Building this list runs both operations, so each attribute is tried on a create and on an
    // update. They must give the same detail and differ just in the summary.
    const std::vector<std::pair<std::string, fw::Diagnostics>> results = {
        {"Create failed", Create(create).diagnostics},
        {"Update failed", Update(prior, update).diagnostics},
    };
    for (const auto& [summary, diags] : results) {
      ASSERT_EQ(diags.size(), 1u) << diags.String();
      EXPECT_EQ(diags[0].summary, summary);
      EXPECT_EQ(diags[0].attribute, fw::Path::Root(c.attribute));
      EXPECT_EQ(diags[0].detail, std::string("Must set a configuration value for the ") +
                                     c.attribute +
                                     " attribute as the provider has marked it as required.");
    }
  }
  EXPECT_TRUE(sandbox_.requests().empty());
  EXPECT_EQ(sandbox_.store().Projects().size(), 1u);
}

// An update of an adopted project that changes only assumed values records them without a
// request; one that also renames sends the usual body and keeps the recorded values.
TEST_F(ProjectLifecycleTest, UpdateOfAssumedValuesSendsNothing) {
  projectModel prior = Existing();
  // Turns the state of a created project into that of an adopted one whose zone was not found. The
  // project in the emulator is unaffected.
  prior.AvailabilityZone = fw::StringNull();
  prior.AutoDeleteAfterRetention = fw::BoolNull();
  projectModel plan = prior;
  plan.AvailabilityZone = fw::StringKnown("de01-2");
  plan.AutoDeleteAfterRetention = fw::BoolKnown(false);
  fw::UpdateResponse resp = Update(prior, plan, Assumed(true, true));
  ASSERT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
  // The apply repeats the plan's warning beside its "changed" count.
  ASSERT_EQ(resp.diagnostics.size(), 1u) << resp.diagnostics.String();
  EXPECT_EQ(resp.diagnostics[0].summary, "Value recorded in the state only");
  EXPECT_NE(resp.diagnostics[0].detail.find("changes from null to false in the Terraform state "
                                            "only: the API neither reports nor changes it"),
            std::string::npos)
      << resp.diagnostics[0].detail;
  // Nothing was sent, so there is no answer to fill the state from; the plan itself must become
  // the new state.
  EXPECT_EQ(resp.state.Raw(), Obj(plan));
  // Recording a value does not make it known, so both marks stay. They are what lets a later
  // correction be recorded in place instead of replacing the project.
  EXPECT_EQ(resp.private_state, Assumed(true, true));
  EXPECT_TRUE(sandbox_.requests().empty()) << "no update, no zone lookup, no close, no create";

  // prior still has the null zone and auto delete, so this update combines the rename with the
  // same two recorded changes. Just the rename may show up in the request.
  plan.Name = fw::StringKnown("beta");
  resp = Update(prior, plan, Assumed(true, true));
  ASSERT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
  projectModel state = ModelOf(resp.state);
  EXPECT_EQ(state.Name, fw::StringKnown("beta"));
  EXPECT_EQ(state.AvailabilityZone, fw::StringKnown("de01-2"));
  EXPECT_EQ(state.AutoDeleteAfterRetention, fw::BoolKnown(false));
  auto patches = sandbox_.requests("PATCH", "/api/v1/projects/" + prior.ID.ValueString());
  ASSERT_EQ(patches.size(), 1u);
  // Null members are written out as null, unlike in a create, where they are left out. Neither the
  // zone nor auto_delete_after_retention appears, since an update cannot carry them.
  EXPECT_EQ(patches[0].body, R"({"alert_email":null,"billing_reference":null,"name":"beta"})");
  // The log has not been cleared since Existing, so this counts both updates: the PATCH is the
  // sole request and no zone was looked up.
  EXPECT_EQ(sandbox_.requests().size(), 1u);
}

TEST_F(ProjectLifecycleTest, UpdateSendsThreeMembersAndKeepsPlannedFields) {
  projectModel prior = Existing();
  // Set in the state alone; the emulator's project has no alert address. The plan then drops it,
  // which has to reach the API as an explicit null.
  prior.AlertEmail = fw::StringKnown("old@example.com");
  projectModel plan = prior;
  plan.Name = fw::StringKnown("beta");
  plan.AlertEmail = fw::StringNull();
  plan.BillingReference = fw::StringKnown("");
  fw::UpdateResponse resp = Update(prior, plan);
  ASSERT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
  projectModel state = ModelOf(resp.state);
  EXPECT_EQ(state.Name, fw::StringKnown("beta"));
  EXPECT_TRUE(state.AlertEmail.IsNull());
  // The planned empty string must come back as "" and not as null, because Terraform rejects an
  // applied value that differs from the planned one.
  EXPECT_EQ(state.BillingReference, fw::StringKnown(""));
  EXPECT_EQ(state.RetentionDays, fw::Int64Known(30));

  auto patches = sandbox_.requests("PATCH", "/api/v1/projects/" + prior.ID.ValueString());
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"alert_email":null,"billing_reference":"","name":"beta"})");

  // A refused or empty answer keeps the prior state.
  for (auto [status, body, detail] : std::vector<std::tuple<int, std::string, std::string>>{
           {409, R"({"error":"project_closed"})", "tidewarden API: HTTP 409 (project_closed)"},
           {200, R"({"project":null})",
            "The API reported success but its answer carried no project."}}) {
    SCOPED_TRACE(status);
    // One fault per turn, used up by the update that follows. The 409 is a refusal, while the 200
    // has a null project, and both must count as failures: a success status alone gives nothing to
    // fill the state from.
    sandbox_.AddFault("PATCH", ".*", sandbox::Fault::WithStatus(status, body).Times(1));
    fw::UpdateResponse failed = Update(prior, plan);
    ASSERT_EQ(failed.diagnostics.size(), 1u);
    EXPECT_EQ(failed.diagnostics[0].summary, "Update failed");
    EXPECT_EQ(failed.diagnostics[0].detail, detail);
    EXPECT_EQ(failed.state.Raw(), Obj(prior));
  }
}

TEST_F(ProjectLifecycleTest, DeleteCloses) {
  projectModel state = Existing();
  fw::DeleteResponse resp = Delete(state);
  EXPECT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();
  // Deleting changes the status and leaves the project in the store, which is why a second close
  // can be answered with 409 and not 404.
  EXPECT_EQ(sandbox_.store().FindProject(state.ID.ValueString())->status, "closed");

  // Closing it again answers 409: the state must stay.
  resp = Delete(state);
  ASSERT_EQ(resp.diagnostics.size(), 1u);
  EXPECT_EQ(resp.diagnostics[0].summary, "Close failed");
  EXPECT_EQ(resp.diagnostics[0].detail, "tidewarden API: HTTP 409 (project_closed)");

  // Gone entirely: as good as closed.
  sandbox_.store().RemoveProject(state.ID.ValueString());
  resp = Delete(state);
  // A 404 proves that the project is gone, so the delete reports success. A 409 does not, and the
  // project stays in the state.
  EXPECT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();
}

TEST_F(ProjectLifecycleTest, CreateWithoutAProjectInTheAnswer) {
  // The status says created but the answer has no project and so no id. Without an id there is
  // nothing to keep track of, so the create must fail and leave the state null.
  sandbox_.AddFault("POST", ".*/projects", sandbox::Fault::WithStatus(201, "{}").Times(1));
  fw::CreateResponse resp = Create(Planned("alpha"));
  ASSERT_EQ(resp.diagnostics.size(), 1u);
  EXPECT_EQ(resp.diagnostics[0].summary, "Create failed");
  EXPECT_TRUE(resp.state.IsNull());
}

TEST_F(ProjectLifecycleTest, ImportWritesTheIdAloneAndMarksWhatItCannotKnow) {
  // An import starts from an object whose attributes are all null, not from a null state, so that
  // there is an object to write the id into.
  fw::ImportStateResponse resp{.state = fw::Data(schema_, fw::NullObject(schema_->type))};
  resource_.ImportState(stop_.get_token(), {.id = "p/1"}, resp);
  ASSERT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
  projectModel m = ModelOf(resp.state);
  // The id is taken as given, slash included. The import sends no request, so a wrong id is not
  // noticed until the read that follows.
  EXPECT_EQ(m.ID, fw::StringKnown("p/1"));
  EXPECT_TRUE(m.Name.IsNull());
  EXPECT_TRUE(m.AvailabilityZone.IsNull());
  EXPECT_TRUE(m.AutoDeleteAfterRetention.IsNull());
  EXPECT_EQ(resp.private_state, Assumed(true, true));
  EXPECT_TRUE(sandbox_.requests().empty());
  EXPECT_NE(resource_.ImportIDForm().find("the UUID the portal shows"), std::string::npos);
}

TEST_F(ProjectLifecycleTest, WithoutAClientEveryOperationFailsCleanly) {
  projectModel state = Existing();
  // The client is dropped after Existing has used it, so there is a proper state to read, update
  // and delete without one.
  resource_.client.reset();
  fw::ConfigureResponse cresp;
  resource_.Configure({}, cresp);  // no provider data: no client, no diagnostic
  EXPECT_TRUE(cresp.diagnostics.empty());
  EXPECT_FALSE(resource_.client);

  // The summary is "Create failed" and not "Zone lookup failed", so the missing client is noticed
  // before the lookup that a create starts with. Each operation reports it under its own usual
  // summary.
  EXPECT_EQ(Create(Planned("x")).diagnostics[0].summary, "Create failed");
  EXPECT_EQ(Read(state).diagnostics[0].summary, "Read failed");
  EXPECT_EQ(Update(state, state).diagnostics[0].summary, "Update failed");
  EXPECT_EQ(Delete(state).diagnostics[0].summary, "Close failed");
  EXPECT_TRUE(sandbox_.requests().empty());
}

}  // namespace
}  // namespace tidewarden::provider
