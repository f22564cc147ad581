// The framework's rules through the engine alone, with a tiny scripted provider: no transport,
// no encoding. What the protocol service adds on top is in server_test.cpp.
#include "framework/internal/engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tfplugin::framework {
namespace {

// What the fake's instances do, set by each test. Every operation that produces a state sets
// it to `answer` (when given) and adds `error` (when not empty).
struct Script {
  // Without a value, the state stays as the engine handed it over; with Value::Null(), the
  // operation reports the object as gone. The apply and read cases tell these two apart.
  std::optional<Value> answer;
  // Independent of `answer`: with both set, an operation fails and still leaves a state, as in the
  // tainted create case.
  std::string error;
  // Makes the Configure step of a scripted instance fail, which the engine has to notice before it
  // runs any operation.
  std::string configure_error;
  std::vector<std::string> calls{};          // operations run, in order
  std::vector<std::string> provider_data{};  // as each instance's configure step saw it

  // Operations that keep private data also note themselves there, under "op".
  void Run(const std::string& op, Data& state, Diagnostics& diags,
           PrivateState* private_state = nullptr) {
    // Noted before the outcome is decided, so a failing operation shows up in `calls` as well. An
    // empty `calls` therefore proves that nothing was run.
    calls.push_back(op);
    // With no answer the state is left untouched, which is how the tests see what the engine put
    // in the response beforehand: the prior state for an update or a read, null for a create.
    if (answer) state.SetRaw(*answer);
    // Goes on top of what is already there, so other keys such as "planned" or "kept" survive
    // beside "op". Delete and the data source read pass no private data and leave no such note.
    if (private_state) private_state->Set("op", op);
    if (!error.empty()) diags.AddError(op + " failed", error);
  }
};

// The pointer form of any_cast gives null on a type mismatch instead of throwing. So a std::string
// yields its text, an empty holder "none", and anything else "other".
std::string DataName(const ProviderData& d) {
  if (const auto* s = std::any_cast<std::string>(&d)) return *s;
  return d.has_value() ? "other" : "none";
}

// Has a computed-only attribute (`id`, `hash`) and a required one (`name`, `key`) both at the root
// and inside a list element, so the same rules can be tested at plain paths and at indexed ones
// such as rules[1].hash. It sets no version, and the upgrade test below treats it as version 0.
Schema GadgetSchema() {
  return Schema{.attributes = {
                    {"id", StringAttribute{.computed = true}},
                    {"name", StringAttribute{.required = true}},
                    {"rules",
                     ListNestedAttribute{
                         .optional = true,
                         .nested_object = {.attributes =
                                               {
                                                   {"key", StringAttribute{.required = true}},
                                                   {"hash", StringAttribute{.computed = true}},
                                               }}}},
                }};
}

// Spells out all three attributes, null where a test gives none, because results are compared as
// whole objects: a state whose `rules` is missing is not the same thing as one whose `rules` is
// null.
Value Gadget(Value id, Value name, Value rules = Value::Null()) {
  return Value::MakeObject({{"id", id}, {"name", name}, {"rules", rules}});
}

// `hash` is null by default, as a valid configuration must leave a computed-only attribute unset.
Value Rule(Value key, Value hash = Value::Null()) {
  return Value::MakeObject({{"key", key}, {"hash", hash}});
}

// The part that resources and data sources share: name, schema and the Configure step. Base is
// Resource or DataSource, and the subclasses add the operations. What a test sets or reads lives
// in the Script and not in the instance, because the engine gets its instances from factories and
// the test has no hold on them.
template <typename Base>
class Scripted : public Base {
 public:
  // The Script is borrowed and must outlive the instance.
  Scripted(Script* s, std::string suffix) : s_(s), suffix_(std::move(suffix)) {}
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    // "acme" with the suffix "_gadget" gives "acme_gadget"; an empty suffix leaves the bare
    // "acme", which FaultyProvider makes use of.
    resp.type_name = req.provider_type_name + suffix_;
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override { resp.schema = GadgetSchema(); }
  void Configure(const ConfigureRequest& req, ConfigureResponse& resp) override {
    // Recorded ahead of the possible error, so a refused Configure step still leaves its entry.
    // The validation test counts these entries to learn how many instances were configured.
    s_->provider_data.push_back(DataName(req.provider_data));
    if (!s_->configure_error.empty()) resp.diagnostics.AddError("Bad data", s_->configure_error);
  }

 protected:
  Script* s_;
  std::string suffix_;
};

// Does not implement ResourceWithImportState; the import test relies on that for its "Resource
// Import Not Implemented" case.
class GadgetResource final : public Scripted<Resource> {
 public:
  using Scripted::Scripted;
  void Create(std::stop_token, const CreateRequest&, CreateResponse& resp) override {
    // There is no comparison of request and response data here as in Read and Update: a create
    // starts with empty private data, and the apply test expects the planned data to be absent
    // afterwards.
    s_->Run("create", resp.state, resp.diagnostics, &resp.private_state);
  }
  void Read(std::stop_token, const ReadRequest& req, ReadResponse& resp) override {
    // The engine must fill the response with the object's private data before the call, so that an
    // operation which does not touch it keeps it. The check has to come before Run, which adds
    // "op" to the response alone.
    EXPECT_EQ(req.private_state, resp.private_state);
    s_->Run("read", resp.state, resp.diagnostics, &resp.private_state);
  }
  void Update(std::stop_token, const UpdateRequest& req, UpdateResponse& resp) override {
    // The same rule as for Read, but the data here is what was planned, so the apply test finds
    // both "planned" and "op" after an update.
    EXPECT_EQ(req.private_state, resp.private_state);
    s_->Run("update", resp.state, resp.diagnostics, &resp.private_state);
  }
  void Delete(std::stop_token, const DeleteRequest&, DeleteResponse& resp) override {
    // No private data is passed on, so a delete leaves "op" unset even when it fails and the
    // object stays.
    s_->Run("delete", resp.state, resp.diagnostics);
  }
};

// The resource operations do nothing because the tests use this type for import alone.
class ImportableGadgetResource final : public Scripted<Resource>, public ResourceWithImportState {
 public:
  using Scripted::Scripted;
  void Create(std::stop_token, const CreateRequest&, CreateResponse&) override {}
  void Read(std::stop_token, const ReadRequest&, ReadResponse&) override {}
  void Update(std::stop_token, const UpdateRequest&, UpdateResponse&) override {}
  void Delete(std::stop_token, const DeleteRequest&, DeleteResponse&) override {}
  void ImportState(std::stop_token, const ImportStateRequest& req,
                   ImportStateResponse& resp) override {
    s_->calls.push_back("import");
    // The method goes on after the error and fills in state and private data all the same. The
    // import test then expects neither to reach the caller, so it is the engine that has to hold
    // them back.
    if (!s_->error.empty()) resp.diagnostics.AddError("Import failed", s_->error);
    // Copies the id from the request into the attribute `id`: "abc-123" becomes a state with that
    // id and null everywhere else, to be completed by a later read.
    ImportStatePassthroughID(Path::Root("id"), req, resp);
    resp.private_state.Set("op", "import");
  }
  // The engine appends this sentence to its message about an empty import id, and the import test
  // compares the full text.
  std::string ImportIDForm() const override { return "A gadget's id looks like g-1."; }
};

// Its operation is named "read data", so its error summary is "read data failed" and cannot be
// mistaken for that of a resource read.
class LookupDataSource final : public Scripted<DataSource> {
 public:
  using Scripted::Scripted;
  void Read(std::stop_token, const DataSourceReadRequest&, DataSourceReadResponse& resp) override {
    s_->Run("read data", resp.state, resp.diagnostics);
  }
};

// Its Configure hands the "token" attribute over as provider data, or fails without one.
class FakeProvider final : public Provider {
 public:
  explicit FakeProvider(Script* s) : s_(s) {}
  void Metadata(const ProviderMetadataRequest&, ProviderMetadataResponse& resp) override {
    resp.type_name = "acme";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.schema =
        tfplugin::framework::Schema{.attributes = {{"token", StringAttribute{.optional = true}}}};
  }
  void Configure(std::stop_token, const ProviderConfigureRequest& req,
                 ProviderConfigureResponse& resp) override {
    Value token = req.config.Raw().Attribute("token");
    // Null and unknown are not strings either, so both lead to the error.
    if (!token.IsString()) {
      resp.diagnostics.AddError("Missing token", "set it");
      // Returning here leaves both provider data fields empty, and the session test then sees
      // "none" for each of them.
      return;
    }
    // Resources and data sources get different text, for instance "first" and "data first", so
    // that a mix-up of the two would show.
    resp.resource_data = token.AsString();
    resp.data_source_data = "data " + token.AsString();
  }
  std::vector<ResourceFactory> Resources() override {
    // The lambdas capture a copy of the pointer and not `this`, so a factory depends on the Script
    // staying alive but not on this provider object.
    Script* s = s_;
    return {[s] { return std::make_unique<GadgetResource>(s, "_gadget"); },
            [s] { return std::make_unique<ImportableGadgetResource>(s, "_importable"); }};
  }
  std::vector<DataSourceFactory> DataSources() override {
    Script* s = s_;
    return {[s] { return std::make_unique<LookupDataSource>(s, "_lookup"); }};
  }

 private:
  Script* s_;
};

// Gives each test a fresh Script and a catalogue built from FakeProvider, with the types
// acme_gadget, acme_importable and acme_lookup. A test sets `script_`, calls an engine function
// with a type from the catalogue, and then looks at the result, the diagnostics and
// `script_.calls`.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : catalogue_(BuildCatalogue(provider_)) {}
  // A fatal assertion needs a function returning void, so this check cannot sit in the
  // constructor. It stops a test before its body, since a catalogue with errors serves no type by
  // lookup.
  void SetUp() override {
    ASSERT_FALSE(catalogue_.diagnostics.HasError()) << catalogue_.diagnostics.String();
  }

  const ResourceType& Res(const std::string& name) { return catalogue_.resources.at(name); }

  // Members are constructed in the order of declaration: the provider takes the address of
  // `script_`, and the catalogue is built from the provider. Reordering them would make
  // BuildCatalogue work on objects that do not exist yet.
  Script script_;
  FakeProvider provider_{&script_};
  Catalogue catalogue_;
  // Must hold a std::string and not a character pointer, or DataName would answer "other" instead
  // of "t1".
  const ProviderData data_ = std::string("t1");
};

// Keeps order and duplicates, so comparing the result checks how many diagnostics there are and in
// which order they came, not just that a certain one is present.
std::vector<std::string> Summaries(const Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(d.summary);
  return out;
}

// A diagnostic without an attribute gives an empty string instead of being skipped, so entry i
// here belongs to entry i of Summaries.
std::vector<std::string> Paths(const Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(d.attribute ? d.attribute->String() : "");
  return out;
}

TEST_F(EngineTest, ValidationRefusesReadOnlyValuesAndNullRequiredOnesAtTheirPaths) {
  const Value n = Value::String("n");
  struct Case {
    const char* name;
    Value config;
    std::vector<std::string> want_summaries;
    std::vector<std::string> want_paths;
  };
  const std::string read_only = "Invalid Configuration for Read-Only Attribute";
  const std::string required = "Missing Configuration for Required Attribute";
  // Unknown counts as set: it satisfies a required attribute but is refused on a computed-only
  // one. An empty string counts as set too. In "required null inside list elements" the keys are
  // "k", null, unknown and null, so indexes 1 and 3 are reported.
  const std::vector<Case> cases = {
      {"valid", Gadget(Value::Null(), n), {}, {}},
      {"unknown values pass", Gadget(Value::Null(), Value::Unknown(), Value::Unknown()), {}, {}},
      {"an empty string is a value", Gadget(Value::Null(), Value::String("")), {}, {}},
      {"computed-only set", Gadget(Value::String("x"), n), {read_only}, {"id"}},
      {"computed-only set to an unknown value", Gadget(Value::Unknown(), n), {read_only}, {"id"}},
      {"computed-only inside a list element",
       Gadget(Value::Null(), n,
              Value::MakeList({Rule(Value::String("k")), Rule(Value::String("k"), n)})),
       {read_only},
       {"rules[1].hash"}},
      {"required null", Gadget(Value::Null(), Value::Null()), {required}, {"name"}},
      {"required null inside list elements",
       Gadget(Value::Null(), n,
              Value::MakeList({Rule(Value::String("k")), Rule(Value::Null()),
                               Rule(Value::Unknown()), Rule(Value::Null())})),
       {required, required},
       {"rules[1].key", "rules[3].key"}},
      {"both rules at once",
       Gadget(Value::String("x"), Value::Null(), Value::MakeList({Rule(Value::Null())})),
       {read_only, required, required},
       {"id", "name", "rules[0].key"}},
  };
  // The same nine cases must give the same diagnostics for all three kinds. The provider pass
  // works on a schema alone and has no instance to configure, so two of the three passes leave an
  // entry in `provider_data`: 2 * 9 = 18.
  for (const char* kind : {"resource", "data source", "provider rules on the same schema"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      Diagnostics diags;
      const std::string k = kind;
      if (k == "resource") {
        engine::ValidateResourceConfig(Res("acme_gadget"), data_, c.config, diags);
      } else if (k == "data source") {
        engine::ValidateDataSourceConfig(catalogue_.data_sources.at("acme_lookup"), data_, c.config,
                                         diags);
      } else {
        engine::ValidateProviderConfig(*Res("acme_gadget").schema, c.config, diags);
      }
      EXPECT_EQ(Summaries(diags), c.want_summaries);
      EXPECT_EQ(Paths(diags), c.want_paths);
      for (const auto& d : diags) {
        if (d.summary == required) {
          EXPECT_EQ(d.detail, "Must set a configuration value for the " + d.attribute->String() +
                                  " attribute as the provider has marked it as required.");
        } else {
          // The path in the advice includes list indexes, for example rules[1].hash, so the user
          // is pointed to the right element.
          EXPECT_NE(d.detail.find("Remove the line that sets \"" + d.attribute->String()),
                    std::string::npos);
        }
      }
    }
  }
  // Validation configures resource and data source instances too, with the data given.
  EXPECT_EQ(script_.provider_data.size(), 2 * cases.size());
  // The instance sees exactly what was passed as `data_`, which shows that the engine hands
  // provider data on to validation.
  EXPECT_EQ(script_.provider_data.front(), "t1");
  // Validation may configure an instance but must not run an operation on it.
  EXPECT_TRUE(script_.calls.empty());
}

// Calls the required rule on Data directly, without an engine function around it. The caller
// chooses the summary, and the paths say which attributes are meant.
TEST(RequiredRuleTest, DataNamesNullRequiredAttributesWithTheOperationsSummary) {
  Diagnostics compile;
  // Compile reports its problems through the diagnostics argument, so these have to be checked
  // before the schema is used.
  auto schema = std::make_shared<const CompiledSchema>(Compile(GadgetSchema(), compile));
  ASSERT_FALSE(compile.HasError()) << compile.String();
  // Two required attributes are null here, `name` and the key of the first rule. The unknown `id`
  // is computed and not required, so it is not reported.
  Data plan(schema, Gadget(Value::Unknown(), Value::Null(),
                           Value::MakeList({Rule(Value::Null(), Value::String("x"))})));
  Diagnostics diags = plan.RequiredNulls("Create failed");
  // Fatal, because the lines after it index into the two diagnostics.
  ASSERT_EQ(diags.size(), 2u) << diags.String();
  EXPECT_EQ(diags[0].summary, "Create failed");
  EXPECT_EQ(diags[0].attribute, Path::Root("name"));
  EXPECT_EQ(diags[1].attribute, Path::Root("rules").AtListIndex(0).AtName("key"));
  // A removed (null) object is not the operation's concern, nor is a Data without a schema.
  EXPECT_TRUE(Data(schema, Value::Null()).RequiredNulls("Create failed").empty());
  EXPECT_TRUE(Data().RequiredNulls("Create failed").empty());
}

// Runs each case through ApplyResourceChange and compares everything that would be sent back:
// diagnostics, new state and private data, plus the operations that ran.
TEST_F(EngineTest, ApplyChecksWhatTheProviderAnswers) {
  const Value state = Gadget(Value::String("g-1"), Value::String("n"));
  // A computed attribute is unknown in the plan and null in the configuration; the provider's
  // answer supplies the real value, here "g-1".
  const Value planned = Gadget(Value::Unknown(), Value::String("n"));
  const Value config = Gadget(Value::Null(), Value::String("n"));
  const Value renamed = Gadget(Value::String("g-1"), Value::String("m"));
  const Value null = Value::Null();
  // The operation follows from which side is null: a null `prior` means create, a null `planned`
  // means delete, neither null means update, and both null is refused as an invalid request.
  struct Case {
    const char* name;
    Value prior;
    Value planned;
    // Left unset, the response state keeps what the engine put there; a null value removes it.
    // "update error keeps the prior state" uses the first, "update that removes the state" the
    // second.
    std::optional<Value> answer{};  // the state the operation sets
    std::string error{};            // the operation's error
    std::string configure_error{};
    std::vector<std::string> want_summaries{};
    std::optional<Value> want_state{};  // nullopt: none to send
    // Private data after the apply: the planned data ({"planned": "1"}), what the operation
    // noted on top of it, or (a create) what it noted alone.
    std::optional<std::string> want_op{};
    // Expected for updates, for deletes and for a failed Configure step on an existing object, but
    // not for a create, whose private data begins empty.
    bool want_planned_private = false;
    std::vector<std::string> want_calls{};
  };
  // Fields left out of a case take the defaults declared in Case. Take "update error keeps the
  // prior state": no answer and the error "409" give the summary "update failed", and the state
  // sent is the prior one with name "n", not the planned one with name "m".
  const std::vector<Case> cases = {
      {.name = "create",
       .prior = null,
       .planned = planned,
       .answer = state,
       .want_state = state,
       .want_op = "create",
       .want_calls = {"create"}},
      {.name = "create without state or error",
       .prior = null,
       .planned = planned,
       .want_summaries = {"Missing Resource State After Create"},
       .want_state = null,
       .want_op = "create",
       .want_calls = {"create"}},
      {.name = "create error with a state keeps it (tainted)",
       .prior = null,
       .planned = planned,
       .answer = state,
       .error = "500",
       .want_summaries = {"create failed"},
       .want_state = state,
       .want_op = "create",
       .want_calls = {"create"}},
      {.name = "create error without state",
       .prior = null,
       .planned = planned,
       .error = "500",
       .want_summaries = {"create failed"},
       .want_state = null,
       .want_op = "create",
       .want_calls = {"create"}},
      {.name = "update",
       .prior = state,
       .planned = renamed,
       .answer = renamed,
       .want_state = renamed,
       .want_op = "update",
       .want_planned_private = true,
       .want_calls = {"update"}},
      {.name = "update that removes the state",
       .prior = state,
       .planned = renamed,
       .answer = null,
       .want_summaries = {"Missing Resource State After Update"},
       .want_state = null,
       .want_op = "update",
       .want_planned_private = true,
       .want_calls = {"update"}},
      {.name = "update error keeps the prior state",
       .prior = state,
       .planned = renamed,
       .error = "409",
       .want_summaries = {"update failed"},
       .want_state = state,
       .want_op = "update",
       .want_planned_private = true,
       .want_calls = {"update"}},
      {.name = "delete",
       .prior = state,
       .planned = null,
       .want_state = null,
       .want_planned_private = true,
       .want_calls = {"delete"}},
      {.name = "failed delete keeps the object",
       .prior = state,
       .planned = null,
       .error = "409",
       .want_summaries = {"delete failed"},
       .want_state = state,
       .want_planned_private = true,
       .want_calls = {"delete"}},
      {.name = "no state to no state",
       .prior = null,
       .planned = null,
       .want_summaries = {"Invalid Apply Request"}},
      {.name = "failed configure step runs nothing and keeps the prior state",
       .prior = state,
       .planned = renamed,
       .configure_error = "refused",
       .want_summaries = {"Bad data"},
       .want_state = state,
       .want_planned_private = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning a new value clears `calls` and `provider_data` from the case before, while the
    // object stays at the same address, which the provider and its factories hold.
    script_ = Script{c.answer, c.error, c.configure_error};
    PrivateState planned_private;
    // Uses another key than the "op" that the operations write, so the checks below can tell
    // planned data from data noted during the apply.
    planned_private.Set("planned", "1");
    Diagnostics diags;
    engine::ApplyResult r = engine::ApplyResourceChange(Res("acme_gadget"), data_, {}, c.prior,
                                                        c.planned, config, planned_private, diags);
    EXPECT_EQ(Summaries(diags), c.want_summaries);
    EXPECT_EQ(r.new_state, c.want_state);
    // Get gives no value for a missing key, which is what deletes, the refused request and the
    // failed Configure step expect.
    EXPECT_EQ(r.private_state.Get("op"), c.want_op);
    EXPECT_EQ(r.private_state.Has("planned"), c.want_planned_private);
    EXPECT_EQ(script_.calls, c.want_calls);
  }
}

// Goes through the four outcomes of a read in turn: a changed state, a removed object, an error,
// and a Configure step that fails.
TEST_F(EngineTest, ReadRefreshesOrRemovesAndAFailedConfigureStepSendsNothing) {
  const Value state = Gadget(Value::String("g-1"), Value::String("n"));
  Diagnostics diags;
  // The read gets the object's private data and hands back what it leaves of it.
  PrivateState private_state;
  // The same variable goes in and comes out: after the call it holds "kept" from before and the
  // "op" that the read added.
  private_state.Set("kept", "1");
  script_.answer = Gadget(Value::String("g-1"), Value::String("renamed"));
  EXPECT_EQ(engine::ReadResource(Res("acme_gadget"), data_, {}, state, private_state, diags),
            script_.answer);
  EXPECT_EQ(private_state.Get("kept"), "1");
  EXPECT_EQ(private_state.Get("op"), "read");
  script_.answer = Value::Null();  // gone
  EXPECT_EQ(engine::ReadResource(Res("acme_gadget"), data_, {}, state, private_state, diags),
            Value::Null());
  // Cleared so that the next read sets no state itself. The value that comes back is then the one
  // the engine supplied, not an answer from the script.
  script_.answer.reset();
  script_.error = "500";  // an error still sends the state as it stands
  EXPECT_EQ(engine::ReadResource(Res("acme_gadget"), data_, {}, state, private_state, diags),
            state);
  // The three reads above share `diags`, so a single entry also shows that the refresh and the
  // removal reported nothing.
  EXPECT_EQ(Summaries(diags), std::vector<std::string>{"read failed"});

  // Drops the recorded reads as well, without which the check for empty `calls` at the end would
  // fail.
  script_ = Script{};
  script_.configure_error = "refused";
  Diagnostics refused;
  // No value here, in contrast to the null value of a removed object: nothing at all is to be
  // sent, so the known state is not mistaken for a deleted one.
  EXPECT_EQ(engine::ReadResource(Res("acme_gadget"), data_, {}, state, private_state, refused),
            std::nullopt);
  EXPECT_EQ(Summaries(refused), std::vector<std::string>{"Bad data"});
  EXPECT_TRUE(script_.calls.empty());
}

TEST_F(EngineTest, ADataSourceReadThatFailsWritesNoState) {
  const Value config = Gadget(Value::Null(), Value::String("n"));
  const Value answer = Gadget(Value::String("g-1"), Value::String("n"));
  // Stays set for the second read too, so the missing state there is due to the error alone and
  // not to a lack of an answer. A resource read differs: it still sends its state along with an
  // error.
  script_.answer = answer;
  Diagnostics diags;
  EXPECT_EQ(
      engine::ReadDataSource(catalogue_.data_sources.at("acme_lookup"), data_, {}, config, diags),
      answer);
  EXPECT_TRUE(diags.empty()) << diags.String();
  script_.error = "500";
  EXPECT_EQ(
      engine::ReadDataSource(catalogue_.data_sources.at("acme_lookup"), data_, {}, config, diags),
      std::nullopt);
  // Both reads write into the same `diags`; the first was checked to be empty, so this entry comes
  // from the second.
  EXPECT_EQ(Summaries(diags), std::vector<std::string>{"read data failed"});
}

TEST_F(EngineTest, ImportPassesTheIdThroughOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::string type;
    std::string id;
    std::string error;
    std::vector<std::string> want_summaries;
    // The whole imported object, or no value when the import was refused or failed.
    std::optional<Value> want;
  };
  // Covers one success and three ways to fail: before the resource is called, within its own
  // import, and for a type that has none.
  const std::vector<Case> cases = {
      {"passthrough",
       "acme_importable",
       "abc-123",
       "",
       {},
       Gadget(Value::String("abc-123"), Value::Null())},
      {"an empty id is the user's: refused before the resource sees it",
       "acme_importable",
       "",
       "",
       {"Empty Import ID"},
       std::nullopt},
      {"the import's own error", "acme_importable", "abc", "nope", {"Import failed"}, std::nullopt},
      {"a type without import",
       "acme_gadget",
       "abc-123",
       "",
       {"Resource Import Not Implemented"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Script per case, with `error` set afterwards, so that calls from the previous import
    // cannot hide a missing or an extra one.
    script_ = Script{};
    script_.error = c.error;
    PrivateState private_state;
    Diagnostics diags;
    // `private_state` is an output here: it is passed in empty and must receive "op" if the import
    // succeeds.
    EXPECT_EQ(engine::ImportResourceState(Res(c.type), data_, {}, c.id, private_state, diags),
              c.want);
    EXPECT_EQ(Summaries(diags), c.want_summaries);
    // What the import set of the private data goes with its state, to the read that follows.
    EXPECT_EQ(private_state.Has("op"), c.want.has_value());
    if (c.id.empty()) {
      // ImportState notes its call as its first step, so an empty list means the engine refused
      // the id without asking the resource.
      EXPECT_TRUE(script_.calls.empty());
      ASSERT_EQ(diags.size(), 1u);
      // The second sentence comes from the resource's ImportIDForm, so the user learns what an id
      // should look like.
      EXPECT_EQ(diags[0].detail,
                "The import id is empty (\"\"), so there is nothing to import. A gadget's id "
                "looks like g-1.");
    }
  }
  // The flag tells the two resource types apart: just the one that implements
  // ResourceWithImportState is marked.
  EXPECT_TRUE(Res("acme_importable").importable);
  EXPECT_FALSE(Res("acme_gadget").importable);
}

TEST_F(EngineTest, UpgradeReadsTheSavedJSONOfTheCurrentVersion) {
  struct Case {
    const char* name;
    // The version the saved state was written with. The gadget schema counts as version 0, so 1
    // stands for a state from a newer provider and is refused.
    int64_t version;
    // Holds the saved JSON text first, then a flag for a state that exists solely in the older
    // flatmap form. Empty text without the flag means there is no saved state, and the result is
    // null.
    engine::SavedState saved;
    std::vector<std::string> want_summaries;
    std::optional<Value> want;
  };
  // Reading the current version is lenient about which attributes are present but strict about
  // their types: "retired" is dropped and a missing "name" becomes null, while a number for "name"
  // fails. That failure gives two diagnostics, the decoding error and then the general one.
  const std::vector<Case> cases = {
      {"pretty with an unknown attribute",
       0,
       {"{\n  \"id\": \"g-1\",\n  \"name\": \"n\",\n  \"retired\": 1,\n  \"rules\": null\n}"},
       {},
       Gadget(Value::String("g-1"), Value::String("n"))},
      {"compact with a missing attribute",
       0,
       {R"({"id":"g-1"})"},
       {},
       Gadget(Value::String("g-1"), Value::Null())},
      {"no state at all", 0, {}, {}, Value::Null()},
      {"newer version", 1, {R"({"id":"g-1"})"}, {"Unable to Upgrade Resource State"}, std::nullopt},
      {"flatmap only",
       0,
       {"", true},
       {"Unable to Read Previously Saved State for UpgradeResourceState"},
       std::nullopt},
      {"wrong type in state",
       0,
       {R"({"name":1})"},
       {"Invalid JSON Value", "Unable to Read Previously Saved State for UpgradeResourceState"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics diags;
    // No value means that the upgrade failed; a null value means there was nothing to upgrade.
    EXPECT_EQ(engine::UpgradeResourceState(Res("acme_gadget"), data_, c.version, c.saved, diags),
              c.want);
    EXPECT_EQ(Summaries(diags), c.want_summaries);
  }
}

TEST(SessionTest, ProviderDataFollowsTheLatestSuccessfulConfigure) {
  // Declared before the session, as the provider owned by the session points to it.
  Script script;
  engine::Session session(std::make_unique<FakeProvider>(&script));
  // Each call gets its own diagnostics, so the summaries returned belong to that one Configure.
  // Passing std::nullopt plays a configuration that could not be decoded.
  auto configure = [&](std::optional<Value> config) {
    Diagnostics diags;
    session.Configure({}, "1.11.4", config, diags);
    return Summaries(diags);
  };
  auto token = [](const char* t) { return Value::MakeObject({{"token", Value::String(t)}}); };
  // Before the first Configure there is no provider data, and reading it is allowed.
  EXPECT_EQ(DataName(session.resource_data()), "none");
  EXPECT_TRUE(configure(token("first")).empty());
  EXPECT_EQ(DataName(session.resource_data()), "first");
  EXPECT_EQ(DataName(session.data_source_data()), "data first");
  EXPECT_TRUE(configure(token("second")).empty());
  EXPECT_EQ(DataName(session.resource_data()), "second");

  // A failed Configure, or a configuration that did not decode, leaves no provider data.
  EXPECT_EQ(configure(Value::MakeObject({{"token", Value::Null()}})),
            std::vector<std::string>{"Missing token"});
  // The earlier value "second" is gone: a failed Configure clears the data instead of leaving the
  // old one in use.
  EXPECT_EQ(DataName(session.resource_data()), "none");
  EXPECT_EQ(DataName(session.data_source_data()), "none");
  // Puts data in place again, since otherwise the next check could not tell cleared data from data
  // that was empty before.
  configure(token("third"));
  // The session adds no diagnostic of its own for a missing configuration, yet it still clears the
  // data.
  EXPECT_TRUE(configure(std::nullopt).empty());
  EXPECT_EQ(DataName(session.resource_data()), "none");
}

// A provider whose types are declared wrongly in the ways the catalogue refuses.
class FaultyProvider final : public Provider {
 public:
  void Metadata(const ProviderMetadataRequest&, ProviderMetadataResponse& resp) override {
    resp.type_name = "acme";
  }
  void Schema(const SchemaRequest&, SchemaResponse&) override {}
  void Configure(std::stop_token, const ProviderConfigureRequest&,
                 ProviderConfigureResponse&) override {}
  // Five factories give three errors and two types. The first is accepted; the second is refused
  // for its repeated name; the third is accepted under the bare name "acme", which is unusual but
  // neither empty nor taken; the factory that returns null and the null factory are both refused.
  std::vector<ResourceFactory> Resources() override {
    Script* s = &script_;
    return {[s] { return std::make_unique<GadgetResource>(s, "_gadget"); },
            [s] { return std::make_unique<GadgetResource>(s, "_gadget"); },  // twice
            [s] { return std::make_unique<GadgetResource>(s, ""); },         // no own name: "acme"
            [] { return std::unique_ptr<Resource>(); },                      // makes nothing
            nullptr};
  }
  std::vector<DataSourceFactory> DataSources() override {
    // The instances point into this provider object, so it has to outlive whatever the factories
    // make.
    Script* s = &script_;
    return {[s] { return std::make_unique<LookupDataSource>(s, "_lookup"); },
            [] { return std::unique_ptr<DataSource>(); }};
  }
  Script script_;
};

// Building the catalogue goes on past a bad type and collects all errors, keeping the usable types
// beside them.
TEST(CatalogueTest, RefusesTypesWithoutAnInstanceOrAUniqueNameAndServesNoOperation) {
  FaultyProvider provider;
  Catalogue c = BuildCatalogue(provider);
  // The order follows the factories, with resources ahead of data sources.
  EXPECT_EQ(Summaries(c.diagnostics),
            (std::vector<std::string>{"Invalid Resource Type", "Invalid Resource Type",
                                      "Invalid Resource Type", "Invalid Data Source Type"}));
  // The first error belongs to the second factory, the repeated "acme_gadget".
  EXPECT_NE(c.diagnostics[0].detail.find("\"acme_gadget\" is empty or declared twice"),
            std::string::npos);
  EXPECT_EQ(c.resources.size(), 2u);  // acme_gadget, acme
  EXPECT_EQ(c.data_sources.size(), 1u);

  Diagnostics diags;
  // The type is in `resources`, yet the lookup returns null, because a catalogue with errors
  // serves none of its types.
  EXPECT_EQ(c.FindResource("acme_gadget", diags), nullptr);
  // The lookup copies the four errors of the catalogue into `diags`, so the user sees the real
  // cause.
  EXPECT_EQ(diags.size(), c.diagnostics.size()) << "the catalogue's own errors, not Not Found";
}

// A resource "acme_thing" at a chosen schema version, with chosen upgraders. Its current
// schema holds `size` as a number; version 0 kept it as a string, version 1 (which no schema
// describes) as "size_mb".
class ThingResource final : public Resource, public ResourceWithUpgradeState {
 public:
  // The map is keyed by the version a state is upgraded from, not the one it is upgraded to.
  ThingResource(int64_t version, std::map<int64_t, StateUpgrader> upgraders)
      : version_(version), upgraders_(std::move(upgraders)) {}
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + "_thing";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // The namespace is written out because inside this class the plain name Schema means the
    // method.
    resp.schema =
        tfplugin::framework::Schema{.version = version_,
                                    .attributes = {{"id", StringAttribute{.computed = true}},
                                                   {"size", Int64Attribute{.optional = true}}}};
  }
  void Create(std::stop_token, const CreateRequest&, CreateResponse&) override {}
  void Read(std::stop_token, const ReadRequest&, ReadResponse&) override {}
  void Update(std::stop_token, const UpdateRequest&, UpdateResponse&) override {}
  void Delete(std::stop_token, const DeleteRequest&, DeleteResponse&) override {}
  // Returned as chosen by the test, including an empty map, which stands for a resource that
  // offers no upgrade.
  std::map<int64_t, StateUpgrader> UpgradeState() override { return upgraders_; }

 private:
  int64_t version_;
  std::map<int64_t, StateUpgrader> upgraders_;
};

// Serves the one resource type whose factory a test passes in, with an empty schema and no data
// sources. ThingResource and CheckedResource both name themselves "_thing", so the type is
// "acme_thing" in either case.
class ThingProvider final : public Provider {
 public:
  explicit ThingProvider(ResourceFactory factory) : factory_(std::move(factory)) {}
  void Metadata(const ProviderMetadataRequest&, ProviderMetadataResponse& resp) override {
    resp.type_name = "acme";
  }
  void Schema(const SchemaRequest&, SchemaResponse&) override {}
  void Configure(std::stop_token, const ProviderConfigureRequest&,
                 ProviderConfigureResponse&) override {}
  std::vector<ResourceFactory> Resources() override { return {factory_}; }
  std::vector<DataSourceFactory> DataSources() override { return {}; }

 private:
  ResourceFactory factory_;
};

// A state of the current form, in which `size` is a number or null; the cases with an unfit result
// put a string or an unknown value there on purpose.
Value Thing(Value id, Value size) { return Value::MakeObject({{"id", id}, {"size", size}}); }

// Runs saved states of several versions through UpgradeResourceState and checks which upgrader
// ran, what came out and what was reported.
TEST(UpgradeTest, OlderStatesGoThroughTheUpgraderOfTheirVersion) {
  std::vector<std::string> calls;
  // With a prior schema, the engine decodes the saved JSON by that schema before the call and
  // passes it as `req.state`. Here the string "7" becomes the number 7, and a null size stays
  // null.
  const StateUpgrader from0{
      .prior_schema = Schema{.attributes = {{"id", StringAttribute{.computed = true}},
                                            {"size", StringAttribute{.optional = true}}}},
      .upgrade = [&calls](const UpgradeStateRequest& req, UpgradeStateResponse& resp) {
        calls.push_back("from 0");
        // May be dereferenced because this upgrader declares a prior schema; without one there is
        // no state to point to.
        const Value& old = req.state->Raw();
        Value size = old.Attribute("size");
        resp.diagnostics.Append(resp.state.SetValue(
            Thing(old.Attribute("id"),
                  size.IsString() ? Value::Number(std::stoll(size.AsString())) : Value::Null())));
      }};
  // Without a prior schema the upgrader gets the saved JSON text alone and parses it itself:
  // "size_mb": 5 becomes a `size` of 5.
  const StateUpgrader from1_raw{
      .upgrade = [&calls](const UpgradeStateRequest& req, UpgradeStateResponse& resp) {
        // Records a different text if a state is passed after all, so the expected call "from 1"
        // also proves that `req.state` was empty.
        calls.push_back(req.state ? "from 1 with a state" : "from 1");
        auto old = nlohmann::json::parse(req.raw_state_json);
        resp.diagnostics.Append(
            resp.state.SetValue(Thing(Value::String(old.at("id").get<std::string>()),
                                      Value::Number(old.at("size_mb").get<int64_t>()))));
      }};
  // Makes an upgrader that answers `v` whatever it is asked. The value is captured by copy because
  // the upgrader is used after this call has returned. SetRaw reports no diagnostics, so it is
  // left to the engine to judge the result.
  auto answering = [&calls](Value v) {
    return StateUpgrader{
        .upgrade = [&calls, v](const UpgradeStateRequest&, UpgradeStateResponse& resp) {
          calls.push_back("answer");
          resp.state.SetRaw(v);
        }};
  };
  // Does not write to `calls`, so its case expects an empty list even though the upgrader runs.
  const StateUpgrader failing{
      .upgrade = [](const UpgradeStateRequest&, UpgradeStateResponse& resp) {
        resp.diagnostics.AddError("Size unreadable", "the old size is not a number");
      }};
  const std::string v0 = R"({"id":"t-1","size":"7"})";
  const std::string v1 = R"({"id":"t-1","size_mb":5})";
  const Value upgraded = Thing(Value::String("t-1"), Value::Number(7));
  const std::string cannot = "Unable to Upgrade Resource State";
  const std::string invalid = "Invalid Upgraded Resource State";
  struct Case {
    const char* name;
    int64_t current;
    std::map<int64_t, StateUpgrader> upgraders;
    int64_t version;
    std::string json;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_summaries;
    std::optional<Value> want;
  };
  // An upgrader leads straight to the current version, with no chain of steps: from 0 to 2 just
  // "from 0" runs, though one for version 1 exists. A state of the current version needs none, and
  // a newer one is refused. Results are checked as well: a missing attribute, a wrong kind, an
  // unknown value and null are each reported as invalid.
  const std::vector<Case> cases = {
      {"0 to 1", 1, {{0, from0}}, 0, v0, {"from 0"}, {}, upgraded},
      {"0 to 2 skips 1", 2, {{0, from0}, {1, from1_raw}}, 0, v0, {"from 0"}, {}, upgraded},
      {"1 to 2 from the raw JSON",
       2,
       {{0, from0}, {1, from1_raw}},
       1,
       v1,
       {"from 1"},
       {},
       Thing(Value::String("t-1"), Value::Number(5))},
      {"the current version needs no upgrader",
       2,
       {{0, from0}},
       2,
       R"({"id":"t-1","size":3})",
       {},
       {},
       Thing(Value::String("t-1"), Value::Number(3))},
      {"no saved state", 1, {{0, from0}}, 0, "", {}, {}, Value::Null()},
      {"a version without an upgrader", 2, {{0, from0}}, 1, v1, {}, {cannot}, std::nullopt},
      {"a resource without upgraders", 1, {}, 0, v0, {}, {cannot}, std::nullopt},
      {"a newer version", 1, {{0, from0}}, 2, v0, {}, {cannot}, std::nullopt},
      {"the saved state does not fit the prior schema",
       1,
       {{0, from0}},
       0,
       R"({"size":[1]})",
       {},
       {"Invalid JSON Value", "Unable to Read Previously Saved State for UpgradeResourceState"},
       std::nullopt},
      {"the upgrader's error", 1, {{0, failing}}, 0, v0, {}, {"Size unreadable"}, std::nullopt},
      {"a result missing an attribute",
       1,
       {{0, answering(Value::MakeObject({{"id", Value::String("t-1")}}))}},
       0,
       v0,
       {"answer"},
       {invalid},
       std::nullopt},
      {"a result of the wrong kind",
       1,
       {{0, answering(Thing(Value::String("t-1"), Value::String("7")))}},
       0,
       v0,
       {"answer"},
       {invalid},
       std::nullopt},
      {"a result holding an unknown value",
       1,
       {{0, answering(Thing(Value::String("t-1"), Value::Unknown()))}},
       0,
       v0,
       {"answer"},
       {invalid},
       std::nullopt},
      {"no result", 1, {{0, answering(Value::Null())}}, 0, v0, {"answer"}, {invalid}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upgraders append to this one list, so it must be emptied before each case.
    calls.clear();
    // Captures the case by reference, which is fine as the provider and its catalogue live no
    // longer than this pass of the loop.
    ThingProvider provider([&c]() -> std::unique_ptr<Resource> {
      return std::make_unique<ThingResource>(c.current, c.upgraders);
    });
    Catalogue catalogue = BuildCatalogue(provider);
    ASSERT_FALSE(catalogue.diagnostics.HasError()) << catalogue.diagnostics.String();
    Diagnostics diags;
    // The saved state is built from the text alone, so the flatmap flag is off and an empty text
    // means no saved state.
    EXPECT_EQ(engine::UpgradeResourceState(catalogue.resources.at("acme_thing"), ProviderData(),
                                           c.version, {c.json}, diags),
              c.want);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(Summaries(diags), c.want_summaries);
  }
}

// Refuses whatever it is asked about, so that a call shows as an error.
class RefuseAll final : public AttributeValidator {
 public:
  std::string Description() const override { return "refuses every value"; }
  void Validate(const ValidateAttributeRequest& req,
                ValidateAttributeResponse& resp) const override {
    // Reports at the path it was called with, so a test can see both that it was called and for
    // which attribute.
    resp.diagnostics.AddAttributeError(req.path, "Refused", req.config_value.DebugString());
  }
};

// A resource whose attributes carry the built-in validators (and `flag` one that refuses any
// value it sees), and whose whole-configuration check refuses a `max` below `min`.
class CheckedResource final : public Resource, public ResourceWithValidateConfig {
 public:
  // The list belongs to the test. It is shared because the engine makes its own instances through
  // the factory.
  explicit CheckedResource(std::vector<std::string>* calls) : calls_(calls) {}
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + "_thing";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // `key` carries two validators, to show that both are run on one value and in the order given.
    resp.schema = tfplugin::framework::Schema{
        .attributes = {
            {"name", StringAttribute{.optional = true, .validators = {StringLengthBetween(1, 4)}}},
            {"kind", StringAttribute{.optional = true, .validators = {StringOneOf({"a", "b"})}}},
            {"min", Int64Attribute{.optional = true, .validators = {Int64Between(1, 9)}}},
            {"max", Int64Attribute{.optional = true, .validators = {Int64Between(1, 9)}}},
            {"flag",
             BoolAttribute{.optional = true, .validators = {{std::make_shared<RefuseAll>()}}}},
            {"rules",
             ListNestedAttribute{
                 .optional = true,
                 .nested_object =
                     {.attributes = {{"key", StringAttribute{.required = true,
                                                             .validators = {StringLengthBetween(2,
                                                                                                2),
                                                                            StringOneOf(
                                                                                {"xx"})}}}}}}},
        }};
  }
  void Create(std::stop_token, const CreateRequest&, CreateResponse&) override {}
  void Read(std::stop_token, const ReadRequest&, ReadResponse&) override {}
  void Update(std::stop_token, const UpdateRequest&, UpdateResponse&) override {}
  void Delete(std::stop_token, const DeleteRequest&, DeleteResponse&) override {}
  // Notes its call before checking, so the test sees that it ran even when it finds nothing to
  // refuse.
  void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) override {
    calls_->push_back("validate config");
    Value min = req.config.Raw().Attribute("min");
    Value max = req.config.Raw().Attribute("max");
    // A null or unknown value is not a number, so the comparison is skipped unless both ends are
    // known. With min 5 and max 3 it reports an error at `max`; equal values pass.
    if (min.IsNumber() && max.IsNumber() && max.AsNumber() < min.AsNumber()) {
      resp.diagnostics.AddAttributeError(Path::Root("max"), "Invalid Range", "max is below min");
    }
  }

 private:
  std::vector<std::string>* calls_;
};

// Checks two layers in order: the validators of the single attributes, then the resource's own
// check of the whole configuration.
TEST(ValidatorsTest, KnownValuesMeetTheirValidatorsAtEveryPathAndThenTheWholeCheck) {
  std::vector<std::string> calls;
  ThingProvider provider([&calls]() -> std::unique_ptr<Resource> {
    return std::make_unique<CheckedResource>(&calls);
  });
  Catalogue catalogue = BuildCatalogue(provider);
  ASSERT_FALSE(catalogue.diagnostics.HasError()) << catalogue.diagnostics.String();
  // `flag` is unknown in all configurations made here. Its validator refuses whatever it sees, so
  // calling a validator for an unknown value would add a "Refused" error to these cases.
  auto config = [](Value name, Value kind, Value min, Value max, Value rules = Value::Null()) {
    return Value::MakeObject({{"name", name},
                              {"kind", kind},
                              {"min", min},
                              {"max", max},
                              {"flag", Value::Unknown()},
                              {"rules", rules}});
  };
  auto rule = [](Value key) { return Value::MakeObject({{"key", key}}); };
  const Value null = Value::Null();
  const Value unknown = Value::Unknown();
  struct Case {
    const char* name;
    Value config;
    std::vector<std::string> want_summaries;
    std::vector<std::string> want_paths;
    std::string want_detail = "";  // of the first diagnostic, when given
  };
  const std::string length = "Invalid Attribute Value Length";
  const std::string match = "Invalid Attribute Value Match";
  const std::string range = "Invalid Attribute Value";
  // The name made of four accented letters is 8 bytes long but counts as 4 characters and so fits
  // the bounds 1 to 4. In the list case, "y" is too short and also not "xx", which gives two
  // errors at rules[1].key, while the unknown key after it gives none.
  const std::vector<Case> cases = {
      {"all within bounds",
       config(Value::String("abcd"), Value::String("b"), Value::Number(1), Value::Number(9),
              Value::MakeList({rule(Value::String("xx"))})),
       {},
       {}},
      {"null and unknown values are not validated", config(null, unknown, unknown, null), {}, {}},
      {"a known value reaches every kind of validator",
       Value::MakeObject({{"name", null},
                          {"kind", null},
                          {"min", null},
                          {"max", null},
                          {"flag", Value::Bool(false)},
                          {"rules", null}}),
       {"Refused"},
       {"flag"}},
      {"a length counts characters, not bytes",
       config(Value::String("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), null, null, null),
       {},
       {}},
      {"too long",
       config(Value::String("abcde"), null, null, null),
       {length},
       {"name"},
       "Attribute name string length must be between 1 and 4, got: 5"},
      {"empty", config(Value::String(""), null, null, null), {length}, {"name"}},
      {"not one of",
       config(null, Value::String("c\""), null, null),
       {match},
       {"kind"},
       R"(Attribute kind value must be one of: ["a" "b"], got: "c\"")"},
      {"out of range on both sides",
       config(null, null, Value::Number(0), Value::Number(10)),
       {range, range},
       {"min", "max"},
       "Attribute min value must be between 1 and 9, got: 0"},
      {"inside list elements, every validator in order",
       config(
           null, null, null, null,
           Value::MakeList({rule(Value::String("xx")), rule(Value::String("y")), rule(unknown)})),
       {length, match},
       {"rules[1].key", "rules[1].key"}},
      {"the whole check after the attributes'",
       config(Value::String("abcdef"), null, Value::Number(5), Value::Number(3)),
       {length, "Invalid Range"},
       {"name", "max"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    Diagnostics diags;
    engine::ValidateResourceConfig(catalogue.resources.at("acme_thing"), ProviderData(), c.config,
                                   diags);
    EXPECT_EQ(Summaries(diags), c.want_summaries);
    EXPECT_EQ(Paths(diags), c.want_paths);
    // The guard keeps a missing diagnostic from being read; the comparison of summaries above has
    // already reported that as a failure.
    if (!c.want_detail.empty() && !diags.empty()) {
      EXPECT_EQ(diags.begin()->detail, c.want_detail);
    }
    // Exactly one call per case: the whole check runs even after an attribute was refused, so the
    // user gets all errors at once, as in the case that reports both `name` and `max`.
    EXPECT_EQ(calls, std::vector<std::string>{"validate config"});
  }
}

TEST_F(EngineTest, FindNamesTheMissingType) {
  Diagnostics diags;
  EXPECT_NE(catalogue_.FindResource("acme_gadget", diags), nullptr);
  // Resources and data sources are looked up separately: "acme_lookup" exists as a data source and
  // is still not found as a resource, and the other way round for "acme_gadget".
  EXPECT_EQ(catalogue_.FindResource("acme_lookup", diags), nullptr);
  EXPECT_EQ(catalogue_.FindDataSource("acme_gadget", diags), nullptr);
  // Two entries for three lookups, so the successful one added nothing.
  EXPECT_EQ(Summaries(diags),
            (std::vector<std::string>{"Resource Type Not Found", "Data Source Type Not Found"}));
  EXPECT_EQ(diags[0].detail, "The provider has no resource type \"acme_lookup\".");
}

TEST(GuardTest, AnExceptionBecomesAnErrorDiagnostic) {
  Diagnostics diags;
  // Guard runs the function and turns what it throws into an error, so an exception in provider
  // code does not reach the caller.
  engine::Guard(diags, [] { throw std::runtime_error("boom"); });
  // A thrown value that is not a std::exception has no message to quote, but it must be caught all
  // the same.
  engine::Guard(diags, [] { throw 42; });
  // A function that returns normally adds no diagnostic, hence two entries after three calls.
  engine::Guard(diags, [] {});
  ASSERT_EQ(Summaries(diags),
            (std::vector<std::string>{"Unexpected Provider Error", "Unexpected Provider Error"}));
  // The exception's own text, "boom", is placed inside a fixed sentence that tells the user the
  // fault lies with the provider and not with the configuration.
  EXPECT_EQ(diags[0].detail,
            "The provider failed unexpectedly: boom. This is a fault in the provider; please "
            "report it.");
}

}  // namespace
}  // namespace tfplugin::framework
