// The tfplugin6 service over an in-process gRPC channel, with a small provider made for the
// purpose: schemas on the wire, validation, the resource lifecycle as Terraform drives it,
// provider data, cancellation and concurrency.
#include "proto6server/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "framework/internal/msgpack.h"
#include "support/local_server.h"
#include "tfplugin6.grpc.pb.h"

namespace tfplugin::framework {
namespace {

using namespace std::chrono_literals;

// Shared between the test and the provider's instances.
struct Probe {
  // Guards the call log, the configuration log and the counters. Record takes it too, so Record
  // must not be called with it held.
  std::mutex mu;
  std::condition_variable cv;
  // Names of the Widget operations in the order they ran. Listing reads are not recorded.
  std::vector<std::string> calls;
  std::vector<std::string> configured_with;  // provider data seen by instance Configure
  int blocked_reads = 0;                     // reads waiting for their stop token
  int cancelled_reads = 0;                   // reads that ended because it fired
  int barrier = 0;                           // data-source reads waiting for each other
  // Zero turns the rendezvous in Listing::Read off. A test sets it before starting its calls,
  // because the reads check it without the mutex.
  int barrier_size = 0;
  bool create_sets_state = true;
  bool throw_in_read = false;

  void Record(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
};

// Turns provider data into text the tests can compare. The pointer form of any_cast gives null on
// a type mismatch instead of throwing, so data of another type becomes "other".
std::string DataName(const ProviderData& d) {
  if (!d.has_value()) return "none";
  if (const auto* s = std::any_cast<std::string>(&d)) return *s;
  return "other";
}

// The names in the table have to match Widget::Schema. The member order matters as well:
// Listing::Read fills this struct by position.
struct widgetModel {
  StringValue ID{};
  StringValue Name{};
  BoolValue Flag{};
  StringValue Status{};
  static const ModelTable<widgetModel>& Fields() {
    static const ModelTable<widgetModel> t{{"id", &widgetModel::ID},
                                           {"name", &widgetModel::Name},
                                           {"flag", &widgetModel::Flag},
                                           {"status", &widgetModel::Status}};
    return t;
  }
};

// Chooses its behaviour from values in the request: ids "block" and "gone" steer Read, the name
// "stuck" makes Delete fail and provider data "bad" makes Configure fail. This lets a test pick a
// path without reaching into the server.
class Widget : public Resource {
 public:
  explicit Widget(Probe* p) : p_(p) {}
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + "_widget";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // The attributes are chosen to plan differently. On an update id keeps its prior value through
    // its plan modifier, while status has none and becomes unknown. An unset flag plans as true,
    // and changing it asks for a replacement.
    resp.schema = tfplugin::framework::Schema{
        .markdown_description = "A *widget*.",
        .attributes = {
            {"id",
             StringAttribute{.computed = true, .plan_modifiers = {StringUseStateForUnknown()}}},
            {"name", StringAttribute{.required = true, .description = "plain words"}},
            {"flag", BoolAttribute{.optional = true,
                                   .computed = true,
                                   .default_value = true,
                                   .plan_modifiers = {BoolRequiresReplace()}}},
            {"status", StringAttribute{.computed = true}},
        }};
  }
  void Configure(const ConfigureRequest& req, ConfigureResponse& resp) override {
    // Concurrent calls may configure separate instances at the same time, and they all append to
    // the one probe.
    std::lock_guard l(p_->mu);
    p_->configured_with.push_back(DataName(req.provider_data));
    if (DataName(req.provider_data) == "bad") resp.diagnostics.AddError("Bad data", "refused");
  }
  void Create(std::stop_token, const CreateRequest& req, CreateResponse& resp) override {
    p_->Record("create");
    if (!p_->create_sets_state) return;
    widgetModel m;
    resp.diagnostics.Append(req.plan.Get(m));
    if (resp.diagnostics.HasError()) return;
    // The plan leaves id and status unknown, so both get known values before the model is saved.
    // Name and flag keep what was planned.
    m.ID = StringKnown("w-1");
    m.Status = StringKnown("ready");
    resp.diagnostics.Append(resp.state.Set(m));
    // Becomes {"made":"here"} in the response, which lets the lifecycle test tell this data from
    // the planned private data.
    resp.private_state.Set("made", "here");
  }
  // Records the call first, then fails, blocks, removes the object or refreshes it, depending on
  // the probe and the id in the state.
  void Read(std::stop_token ctx, const ReadRequest& req, ReadResponse& resp) override {
    p_->Record("read");
    if (p_->throw_in_read) throw std::runtime_error("boom");
    widgetModel m;
    resp.diagnostics.Append(req.state.Get(m));
    if (m.ID.ValueString() == "block") {
      std::unique_lock l(p_->mu);
      // Counted and announced under the mutex, so a test waiting on the probe knows this read is
      // under way before it sends a stop. The mutex is given up only when the wait below begins.
      ++p_->blocked_reads;
      p_->cv.notify_all();
      // A condition_variable_any is needed because std::condition_variable cannot wait on a stop
      // token. Nothing notifies this local one and its predicate is false throughout, so the wait
      // ends on a stop request or after 10 s.
      std::condition_variable_any cv;
      cv.wait_for(l, ctx, 10s, [] { return false; });
      // The wait has taken the mutex again, so the counter can be changed here. Checking the token
      // separates a real stop from the 10 s running out.
      if (ctx.stop_requested()) ++p_->cancelled_reads;
      p_->cv.notify_all();
      resp.diagnostics.AddError("Read failed", ctx.stop_requested() ? "cancelled" : "timed out");
      return;
    }
    if (m.ID.ValueString() == "gone") {
      resp.state.RemoveResource();
      return;
    }
    // Fills in attributes that are null, as in a state that holds only an id, and keeps those that
    // have values. A complete state therefore comes back unchanged, which the refresh step of the
    // lifecycle test relies on.
    if (m.Name.IsNull()) m.Name = StringKnown("imported");
    if (m.Status.IsNull()) m.Status = StringKnown("ready");
    resp.diagnostics.Append(resp.state.Set(m));
  }
  // Starts from the plan, so the id kept by the plan modifier carries over, and only the unknown
  // status has to be filled in. It leaves private state alone, so the planned private data is what
  // the response returns.
  void Update(std::stop_token, const UpdateRequest& req, UpdateResponse& resp) override {
    p_->Record("update");
    widgetModel m;
    resp.diagnostics.Append(req.plan.Get(m));
    m.Status = StringKnown("ready");
    resp.diagnostics.Append(resp.state.Set(m));
  }
  // Success needs nothing more than returning without an error; the response then carries a null
  // state. The name "stuck" adds an error, and in that case the prior object is kept.
  void Delete(std::stop_token, const DeleteRequest& req, DeleteResponse& resp) override {
    p_->Record("delete");
    widgetModel m;
    resp.diagnostics.Append(req.state.Get(m));
    if (m.Name.ValueString() == "stuck") resp.diagnostics.AddError("Close failed", "409");
  }

 protected:
  Probe* p_;
};

// Reuses Widget's constructor, schema and operations, and adds only import under a type name of
// its own. Import can thus be tested while acme_widget stays a resource without it.
class ImportableWidget final : public Widget, public ResourceWithImportState {
 public:
  using Widget::Widget;
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + "_importable";
  }
  void ImportState(std::stop_token, const ImportStateRequest& req,
                   ImportStateResponse& resp) override {
    // Puts the requested id into the id attribute and nothing else: importing "abc-123" gives that
    // id with name, flag and status null.
    ImportStatePassthroughID(Path::Root("id"), req, resp);
  }
};

// Items starts without a value, so Read has to emplace the vector before it can add to it.
struct listingModel {
  std::optional<std::vector<widgetModel>> Items{};
  static const ModelTable<listingModel>& Fields() {
    static const ModelTable<listingModel> t{{"items", &listingModel::Items}};
    return t;
  }
};

// Answers a single item whose name is the provider data the instance was configured with, so a
// test can see over the wire what data reached it.
class Listing final : public DataSource {
 public:
  explicit Listing(Probe* p) : p_(p) {}
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + "_listing";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // Builds a new attribute at each use, for the three nested fields that are plain computed
    // strings.
    auto computed = [] { return StringAttribute{.computed = true}; };
    resp.schema = tfplugin::framework::Schema{
        .attributes = {
            {"items",
             ListNestedAttribute{.computed = true,
                                 .nested_object = {.attributes = {
                                                       {"id", computed()},
                                                       {"name", computed()},
                                                       {"flag", BoolAttribute{.computed = true}},
                                                       {"status", computed()},
                                                   }}}}}};
  }
  void Configure(const ConfigureRequest& req, ConfigureResponse&) override {
    // Kept in the instance for the Read that follows, so Configure has to run first on the same
    // object.
    data_ = DataName(req.provider_data);
  }
  void Read(std::stop_token, const DataSourceReadRequest&, DataSourceReadResponse& resp) override {
    // Each read adds itself to the count and waits until barrier_size reads have arrived. If the
    // server ran fewer than that at once, the count would stay short and the waiting reads would
    // give up after 10 s with a diagnostic.
    if (p_->barrier_size > 0) {
      std::unique_lock l(p_->mu);
      ++p_->barrier;
      p_->cv.notify_all();
      if (!p_->cv.wait_for(l, 10s, [&] { return p_->barrier >= p_->barrier_size; })) {
        resp.diagnostics.AddError("Barrier", "the reads did not run at the same time");
        return;
      }
    }
    listingModel m;
    m.Items.emplace();
    // Positional: id, name, flag, status. The name carries the provider data.
    m.Items->push_back({StringKnown("i1"), StringKnown(data_), BoolKnown(true), StringKnown("")});
    resp.diagnostics.Append(resp.state.Set(m));
  }

 private:
  Probe* p_;
  std::string data_;
};

class TestProvider final : public Provider {
 public:
  explicit TestProvider(Probe* p) : p_(p) {}
  void Metadata(const ProviderMetadataRequest&, ProviderMetadataResponse& resp) override {
    resp.type_name = "acme";
    resp.version = "9.9.9";
  }
  // token is what Configure turns into provider data. region is computed only, which gives the
  // validation test a provider attribute that a configuration must not set.
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.schema = tfplugin::framework::Schema{
        .attributes = {{"token", StringAttribute{.optional = true, .sensitive = true}},
                       {"region", StringAttribute{.computed = true}}}};
  }
  void Configure(std::stop_token, const ProviderConfigureRequest& req,
                 ProviderConfigureResponse& resp) override {
    Value token = req.config.Raw().Attribute("token");
    // A null token is not a string, so it ends in the error and no data is handed out. Calling
    // Configure(nullptr) in a test takes this path.
    if (!token.IsString()) {
      resp.diagnostics.AddError("Missing token", "set it");
      return;
    }
    // Resources and data sources get the same string, so either kind of instance can show which
    // token was configured last.
    resp.resource_data = token.AsString();
    resp.data_source_data = token.AsString();
  }
  std::vector<ResourceFactory> Resources() override {
    // A local copy of the pointer keeps the factories from capturing this, so they need the probe
    // and not the provider object.
    Probe* p = p_;
    return {[p] { return std::make_unique<Widget>(p); },
            [p] { return std::make_unique<ImportableWidget>(p); }};
  }
  std::vector<DataSourceFactory> DataSources() override {
    Probe* p = p_;
    return {[p] { return std::make_unique<Listing>(p); }};
  }

 private:
  Probe* p_;
};

// Must match the attributes of Widget::Schema. It also describes the items of the listing.
Type WidgetType() {
  return Type::Object({{"id", Type::String()},
                       {"name", Type::String()},
                       {"flag", Type::Bool()},
                       {"status", Type::String()}});
}

// The arguments follow the order id, name, flag, status at every call in the tests below.
Value Widget4(Value id, Value name, Value flag, Value status) {
  return Value::MakeObject({{"id", id}, {"name", name}, {"flag", flag}, {"status", status}});
}

// Expects a value that fits the type, since the encoded result is dereferenced without a check.
tfplugin6::DynamicValue Dyn(const Value& v, const Type& t) {
  Diagnostics d;
  tfplugin6::DynamicValue out;
  out.set_msgpack(*EncodeMsgpack(v, t, d));
  return out;
}

// A decoding failure is reported as a test failure with the decoder's diagnostics, then replaced
// by null so the caller's comparisons can still run.
Value Undyn(const tfplugin6::DynamicValue& dv, const Type& t) {
  Diagnostics d;
  auto v = DecodeMsgpack(dv.msgpack(), t, d);
  EXPECT_TRUE(v) << d.String();
  return v ? *v : Value::Null();
}

// The name of a path's first step: enough for the top-level attributes these tests name.
std::string TopLevelName(const tfplugin6::AttributePath& path) {
  return path.steps_size() == 0 ? "" : path.steps(0).attribute_name();
}

// Joins the diagnostics of a response of any type into one text for failure messages, each line
// holding a summary and its detail.
template <typename Resp>
std::string Summaries(const Resp& r) {
  std::string out;
  for (const auto& d : r.diagnostics()) out += d.summary() + " / " + d.detail() + "\n";
  return out;
}

// Starts a separate server and probe for each test. The provider is left unconfigured until the
// test calls Configure.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = twtest::LocalServer::Start([this](tfplugin::plugin::h2::MethodTable& methods) {
      proto6server::AddProviderService([this] { return std::make_unique<TestProvider>(&probe_); },
                                       methods);
    });
    ASSERT_TRUE(server_);
    stub_ = tfplugin6::Provider::NewStub(server_->channel());
  }
  void TearDown() override { server_->Shutdown(1s); }

  // A null pointer sends a null token. Only the status of the call is asserted and its diagnostics
  // are ignored, so a configuration the provider refuses does not stop the test here.
  void Configure(const char* token) {
    grpc::ClientContext ctx;
    tfplugin6::ConfigureProvider::Request req;
    tfplugin6::ConfigureProvider::Response resp;
    Type t = Type::Object({{"token", Type::String()}, {"region", Type::String()}});
    *req.mutable_config() =
        Dyn(Value::MakeObject({{"token", token ? Value::String(token) : Value::Null()},
                               {"region", Value::Null()}}),
            t);
    ASSERT_TRUE(stub_->ConfigureProvider(&ctx, req, &resp).ok());
  }

  // A null prior state plans a create and a null proposed state plans a destroy. Anything else
  // plans an update or a replacement.
  tfplugin6::PlanResourceChange::Response Plan(const std::string& type, const Value& prior,
                                               const Value& proposed, const Value& config) {
    grpc::ClientContext ctx;
    tfplugin6::PlanResourceChange::Request req;
    tfplugin6::PlanResourceChange::Response resp;
    req.set_type_name(type);
    *req.mutable_prior_state() = Dyn(prior, WidgetType());
    *req.mutable_proposed_new_state() = Dyn(proposed, WidgetType());
    *req.mutable_config() = Dyn(config, WidgetType());
    EXPECT_TRUE(stub_->PlanResourceChange(&ctx, req, &resp).ok());
    return resp;
  }

  tfplugin6::ApplyResourceChange::Response Apply(const std::string& type, const Value& prior,
                                                 const Value& planned, const Value& config) {
    grpc::ClientContext ctx;
    tfplugin6::ApplyResourceChange::Request req;
    tfplugin6::ApplyResourceChange::Response resp;
    req.set_type_name(type);
    // Fixed, so a test can recognise it in the response. It comes back after an update and after a
    // failed delete, but not after a create.
    req.set_planned_private(R"({"k":"keep"})");
    *req.mutable_prior_state() = Dyn(prior, WidgetType());
    *req.mutable_planned_state() = Dyn(planned, WidgetType());
    *req.mutable_config() = Dyn(config, WidgetType());
    EXPECT_TRUE(stub_->ApplyResourceChange(&ctx, req, &resp).ok());
    return resp;
  }

  // Always reads acme_widget and expects an OK status, so it does not suit a call that is itself
  // cancelled. The default private data is a JSON object with a string value, the form the server
  // accepts.
  tfplugin6::ReadResource::Response Read(const Value& state, grpc::ClientContext* ctx = nullptr,
                                         const std::string& private_data = R"({"k":"opaque"})") {
    // Used when the caller passes no context. A ClientContext serves one call only, so each read
    // needs a new one.
    grpc::ClientContext own;
    tfplugin6::ReadResource::Request req;
    tfplugin6::ReadResource::Response resp;
    req.set_type_name("acme_widget");
    req.set_private_(private_data);
    *req.mutable_current_state() = Dyn(state, WidgetType());
    EXPECT_TRUE(stub_->ReadResource(ctx ? ctx : &own, req, &resp).ok());
    return resp;
  }

  // Declared before the server so that it is destroyed after it, since provider instances keep a
  // pointer to it.
  Probe probe_;
  std::unique_ptr<twtest::LocalServer> server_;
  std::unique_ptr<tfplugin6::Provider::Stub> stub_;
};

TEST_F(ServerTest, SchemaAndMetadataWithoutAnyEarlierCall) {
  grpc::ClientContext ctx;
  tfplugin6::GetProviderSchema::Response resp;
  ASSERT_TRUE(stub_->GetProviderSchema(&ctx, {}, &resp).ok());
  EXPECT_EQ(resp.diagnostics_size(), 0) << Summaries(resp);
  EXPECT_TRUE(resp.server_capabilities().plan_destroy());
  EXPECT_TRUE(resp.server_capabilities().get_provider_schema_optional());
  EXPECT_FALSE(resp.server_capabilities().move_resource_state());

  ASSERT_EQ(resp.provider().block().attributes_size(), 2);
  // The attributes come in declaration order here, so index 0 is token.
  EXPECT_TRUE(resp.provider().block().attributes(0).sensitive());
  // One for acme_widget and one for acme_importable. The second inherits its schema but is listed
  // under its own name.
  ASSERT_EQ(resp.resource_schemas().size(), 2u);
  const auto& w = resp.resource_schemas().at("acme_widget").block();
  EXPECT_EQ(w.description(), "A *widget*.");
  EXPECT_EQ(w.description_kind(), tfplugin6::MARKDOWN);
  ASSERT_EQ(w.attributes_size(), 4);
  EXPECT_EQ(w.attributes(1).name(), "name");
  // The type is sent as JSON, so the quotes are part of the expected value.
  EXPECT_EQ(w.attributes(1).type(), "\"string\"");
  EXPECT_EQ(w.attributes(1).description(), "plain words");
  EXPECT_EQ(w.attributes(1).description_kind(), tfplugin6::PLAIN);
  EXPECT_TRUE(w.attributes(1).required());
  EXPECT_EQ(w.attributes(2).type(), "\"bool\"");
  const auto& items = resp.data_source_schemas().at("acme_listing").block().attributes(0);
  EXPECT_EQ(items.name(), "items");
  EXPECT_TRUE(items.type().empty()) << "a nested attribute carries no type bytes";
  EXPECT_EQ(items.nested_type().nesting(), tfplugin6::Schema::Object::LIST);
  EXPECT_EQ(items.nested_type().attributes_size(), 4);
  EXPECT_TRUE(items.computed());

  // A new context for each call, because gRPC does not allow one to be used again.
  grpc::ClientContext mctx;
  tfplugin6::GetMetadata_::Response meta;
  ASSERT_TRUE(stub_->GetMetadata(&mctx, {}, &meta).ok());
  EXPECT_EQ(meta.resources_size(), 2);
  ASSERT_EQ(meta.data_sources_size(), 1);
  EXPECT_EQ(meta.data_sources(0).type_name(), "acme_listing");
  EXPECT_TRUE(meta.server_capabilities().plan_destroy());

  grpc::ClientContext fctx, ictx;
  tfplugin6::GetFunctions::Response functions;
  EXPECT_TRUE(stub_->GetFunctions(&fctx, {}, &functions).ok());
  EXPECT_EQ(functions.functions_size(), 0);
  tfplugin6::GetResourceIdentitySchemas::Response ids;
  EXPECT_TRUE(stub_->GetResourceIdentitySchemas(&ictx, {}, &ids).ok());
  EXPECT_EQ(ids.identity_schemas_size(), 0);
}

// The rules themselves are engine_test's; here each validation call decodes its configuration
// and answers the engine's diagnostics with their paths.
TEST_F(ServerTest, ValidationCallsAnswerTheEnginesDiagnosticsAndBadInput) {
  // Selects which of the three validation calls a case goes through.
  enum Kind { kProvider, kResource, kDataSource };
  struct Case {
    const char* name;
    Kind kind;
    std::string type;
    tfplugin6::DynamicValue config;
    std::string want_summary;  // empty: no diagnostics
    std::string want_path;
  };
  Type listing = Type::Object({{"items", Type::List(WidgetType())}});
  Type provider = Type::Object({{"token", Type::String()}, {"region", Type::String()}});
  tfplugin6::DynamicValue garbage;
  garbage.set_msgpack("\x82\xa2id");
  std::vector<Case> cases = {
      {"valid", kResource, "acme_widget",
       Dyn(Widget4(Value::Null(), Value::String("n"), Value::Null(), Value::Null()), WidgetType()),
       "", ""},
      {"computed-only attribute set", kResource, "acme_widget",
       Dyn(Widget4(Value::Null(), Value::String("n"), Value::Null(), Value::String("x")),
           WidgetType()),
       "Invalid Configuration for Read-Only Attribute", "status"},
      {"required attribute null", kResource, "acme_widget",
       Dyn(Widget4(Value::Null(), Value::Null(), Value::Null(), Value::Null()), WidgetType()),
       "Missing Configuration for Required Attribute", "name"},
      {"computed-only list on a data source", kDataSource, "acme_listing",
       Dyn(Value::MakeObject({{"items", Value::MakeList({})}}), listing),
       "Invalid Configuration for Read-Only Attribute", "items"},
      {"computed-only provider attribute", kProvider, "",
       Dyn(Value::MakeObject({{"token", Value::Null()}, {"region", Value::String("r")}}), provider),
       "Invalid Configuration for Read-Only Attribute", "region"},
      {"malformed msgpack", kResource, "acme_widget", garbage, "Invalid Value Encoding", ""},
      {"unknown resource type", kResource, "acme_nothing", {}, "Resource Type Not Found", ""},
      {"unknown data source type",
       kDataSource,
       "acme_nothing",
       {},
       "Data Source Type Not Found",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    // Each branch has a different response type that ends with the branch, so the diagnostics are
    // copied out to be checked in one place.
    google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic> diags;
    if (c.kind == kProvider) {
      tfplugin6::ValidateProviderConfig::Request req;
      tfplugin6::ValidateProviderConfig::Response resp;
      *req.mutable_config() = c.config;
      ASSERT_TRUE(stub_->ValidateProviderConfig(&ctx, req, &resp).ok());
      diags = resp.diagnostics();
    } else if (c.kind == kDataSource) {
      tfplugin6::ValidateDataResourceConfig::Request req;
      tfplugin6::ValidateDataResourceConfig::Response resp;
      req.set_type_name(c.type);
      *req.mutable_config() = c.config;
      ASSERT_TRUE(stub_->ValidateDataResourceConfig(&ctx, req, &resp).ok());
      diags = resp.diagnostics();
    } else {
      tfplugin6::ValidateResourceConfig::Request req;
      tfplugin6::ValidateResourceConfig::Response resp;
      req.set_type_name(c.type);
      *req.mutable_config() = c.config;
      ASSERT_TRUE(stub_->ValidateResourceConfig(&ctx, req, &resp).ok());
      diags = resp.diagnostics();
    }
    if (c.want_summary.empty()) {
      EXPECT_EQ(diags.size(), 0) << diags.begin()->summary();
      continue;
    }
    // Exactly one is expected, so a case that reports its error twice fails too.
    ASSERT_EQ(diags.size(), 1);
    EXPECT_EQ(diags[0].severity(), tfplugin6::Diagnostic::ERROR);
    EXPECT_EQ(diags[0].summary(), c.want_summary);
    // TopLevelName gives "" for a path with no steps, which matches the empty want_path of errors
    // that concern no single attribute, such as an unknown type.
    EXPECT_EQ(TopLevelName(diags[0].attribute()), c.want_path);
  }
  // Validation configures instances too, before the provider is configured: with nothing.
  EXPECT_EQ(probe_.configured_with.front(), "none");
}

TEST_F(ServerTest, LifecycleAsTerraformDrivesIt) {
  Configure("t1");
  // What a user who writes only a name would send: the computed attributes and the unset flag are
  // null.
  const Value config = Widget4(Value::Null(), Value::String("n"), Value::Null(), Value::Null());

  // create: plan then apply
  auto plan = Plan("acme_widget", Value::Null(), config, config);
  EXPECT_EQ(plan.diagnostics_size(), 0) << Summaries(plan);
  Value planned = Undyn(plan.planned_state(), WidgetType());
  // From the configuration (null, "n", null, null) the name is kept, flag takes its default true,
  // and the computed id and status become unknown because there is no prior state to take them
  // from.
  EXPECT_EQ(planned,
            Widget4(Value::Unknown(), Value::String("n"), Value::Bool(true), Value::Unknown()));
  // The planned state is passed on exactly as it was returned, so the unknowns in it are what
  // Create has to resolve.
  auto created = Apply("acme_widget", Value::Null(), planned, config);
  EXPECT_EQ(created.diagnostics_size(), 0) << Summaries(created);
  Value state = Undyn(created.new_state(), WidgetType());
  EXPECT_EQ(state, Widget4(Value::String("w-1"), Value::String("n"), Value::Bool(true),
                           Value::String("ready")));
  // A new object starts with its own private data alone, without the planned one.
  EXPECT_EQ(created.private_(), R"({"made":"here"})");

  // refresh keeps the state and the private data
  auto read = Read(state);
  EXPECT_EQ(Undyn(read.new_state(), WidgetType()), state);
  EXPECT_EQ(read.private_(), R"({"k":"opaque"})");
  // private data this provider cannot have written is refused, not guessed at
  for (const char* bad : {"opaque", "[1]", R"({"k":1})"}) {
    // The first is not JSON, the second is JSON but no object, and the third is an object whose
    // value is not a string. None of them reaches Widget::Read, as the call log at the end shows.
    auto refused = Read(state, nullptr, bad);
    ASSERT_EQ(refused.diagnostics_size(), 1) << bad;
    EXPECT_EQ(refused.diagnostics(0).summary(), "Invalid Private State");
    EXPECT_FALSE(refused.has_new_state()) << bad;
  }

  // second plan: no change, no unknowns
  auto again = Plan("acme_widget", state, state, config);
  // The prior state doubles as the proposed one. A stable object must plan to itself, with status
  // keeping its value although it has no plan modifier.
  EXPECT_EQ(Undyn(again.planned_state(), WidgetType()), state);
  EXPECT_EQ(again.requires_replace_size(), 0);

  // changing a replace-on-change attribute names it
  Value flag_off = Widget4(Value::Null(), Value::String("n"), Value::Bool(false), Value::Null());
  // The proposed state combines the new configuration with the prior state: flag is false as
  // configured, while id and status keep their prior values.
  Value proposed =
      Widget4(Value::String("w-1"), Value::String("n"), Value::Bool(false), Value::String("ready"));
  auto replace = Plan("acme_widget", state, proposed, flag_off);
  ASSERT_EQ(replace.requires_replace_size(), 1);
  EXPECT_EQ(TopLevelName(replace.requires_replace(0)), "flag");

  // update in place
  Value renamed = Widget4(Value::Null(), Value::String("m"), Value::Null(), Value::Null());
  auto upd = Plan(
      "acme_widget", state,
      Widget4(Value::String("w-1"), Value::String("m"), Value::Bool(true), Value::String("ready")),
      renamed);
  Value upd_planned = Undyn(upd.planned_state(), WidgetType());
  // The name change makes this an update. The id survives through its plan modifier, and status
  // turns unknown because it has none.
  EXPECT_EQ(upd_planned.Attribute("id"), Value::String("w-1"));
  EXPECT_TRUE(upd_planned.Attribute("status").IsUnknown());
  auto updated = Apply("acme_widget", state, upd_planned, renamed);
  EXPECT_EQ(updated.diagnostics_size(), 0) << Summaries(updated);
  // Update sets no private data, so what Apply sent as planned comes back unchanged.
  EXPECT_EQ(updated.private_(), R"({"k":"keep"})");
  EXPECT_EQ(Undyn(updated.new_state(), WidgetType()).Attribute("name"), Value::String("m"));

  // destroy: planned null (c0), then delete gives a null state
  auto destroy_plan = Plan("acme_widget", state, Value::Null(), Value::Null());
  EXPECT_EQ(destroy_plan.planned_state().msgpack(), std::string("\xc0", 1));
  // A prior object with a null plan is what makes the server call Delete.
  auto deleted = Apply("acme_widget", state, Value::Null(), Value::Null());
  EXPECT_EQ(deleted.diagnostics_size(), 0);
  EXPECT_EQ(deleted.new_state().msgpack(), std::string("\xc0", 1));

  // a failed delete keeps the object
  Value stuck = Widget4(Value::String("w-2"), Value::String("stuck"), Value::Bool(true),
                        Value::String("ready"));
  auto failed = Apply("acme_widget", stuck, Value::Null(), Value::Null());
  ASSERT_EQ(failed.diagnostics_size(), 1);
  // Returning the whole prior state is what lets Terraform keep tracking an object that still
  // exists.
  EXPECT_EQ(Undyn(failed.new_state(), WidgetType()), stuck);
  EXPECT_EQ(failed.private_(), R"({"k":"keep"})");

  // a read that finds the object gone answers null
  auto gone = Read(
      Widget4(Value::String("gone"), Value::String("n"), Value::Bool(true), Value::String("x")));
  EXPECT_EQ(gone.new_state().msgpack(), std::string("\xc0", 1));

  // Plans leave no entry and neither do the refused reads. The two deletes are the successful one
  // and the "stuck" one, and the last read is the one that finds its object gone.
  std::vector<std::string> want = {"create", "read", "update", "delete", "delete", "read"};
  EXPECT_EQ(probe_.calls, want);
}

TEST_F(ServerTest, ImportAnswersTheTypeAndItsImportedState) {
  Configure("t1");
  grpc::ClientContext ctx;
  tfplugin6::ImportResourceState::Request req;
  tfplugin6::ImportResourceState::Response resp;
  req.set_type_name("acme_importable");
  req.set_id("abc-123");
  ASSERT_TRUE(stub_->ImportResourceState(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.diagnostics_size(), 0) << Summaries(resp);
  ASSERT_EQ(resp.imported_resources_size(), 1);
  EXPECT_EQ(resp.imported_resources(0).type_name(), "acme_importable");
  // Only the id is filled in. The nulls also show that Widget::Read did not run as part of the
  // import, since it would have set name and status.
  EXPECT_EQ(Undyn(resp.imported_resources(0).state(), WidgetType()),
            Widget4(Value::String("abc-123"), Value::Null(), Value::Null(), Value::Null()));
}

// The upgrade rules are engine_test's; here the saved JSON answers as msgpack and the flatmap
// form reaches the engine as such.
TEST_F(ServerTest, UpgradeResourceStateReencodesTheSavedJSON) {
  struct Case {
    const char* name;
    int64_t version;
    std::string json;
    bool flatmap;
    std::string want_summary;
    Value want;
  };
  const std::vector<Case> cases = {
      {"compact with a missing attribute", 0, R"({"id":"w-1","name":"n"})", false, "",
       Widget4(Value::String("w-1"), Value::String("n"), Value::Null(), Value::Null())},
      {"flatmap only",
       0,
       "",
       true,
       "Unable to Read Previously Saved State for UpgradeResourceState",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    tfplugin6::UpgradeResourceState::Request req;
    tfplugin6::UpgradeResourceState::Response resp;
    req.set_type_name("acme_widget");
    req.set_version(c.version);
    req.mutable_raw_state()->set_json(c.json);
    // Set only for the flatmap case, whose JSON is empty, so the flatmap is then the sole form of
    // the saved state.
    if (c.flatmap) (*req.mutable_raw_state()->mutable_flatmap())["id"] = "w-1";
    ASSERT_TRUE(stub_->UpgradeResourceState(&ctx, req, &resp).ok());
    if (c.want_summary.empty()) {
      EXPECT_EQ(resp.diagnostics_size(), 0) << Summaries(resp);
      // Attributes that the JSON lacks come back as null: the saved id and name give an object
      // whose flag and status are null.
      EXPECT_EQ(Undyn(resp.upgraded_state(), WidgetType()), c.want);
    } else {
      ASSERT_EQ(resp.diagnostics_size(), 1);
      EXPECT_EQ(resp.diagnostics(0).summary(), c.want_summary);
      // An error has to come without a state, so that a caller cannot take a partial one for the
      // result.
      EXPECT_FALSE(resp.has_upgraded_state());
    }
  }
}

TEST_F(ServerTest, ProviderDataFollowsTheLatestConfigure) {
  // Returns the name of the one item in the listing, which is the provider data the new Listing
  // instance received. "none" means it received nothing.
  auto read_listing = [&] {
    grpc::ClientContext ctx;
    tfplugin6::ReadDataSource::Request req;
    tfplugin6::ReadDataSource::Response resp;
    req.set_type_name("acme_listing");
    EXPECT_TRUE(stub_->ReadDataSource(&ctx, req, &resp).ok());
    Type t = Type::Object({{"items", Type::List(WidgetType())}});
    return Undyn(resp.state(), t).Attribute("items").AsList()[0].Attribute("name").AsString();
  };
  // Reading works before any ConfigureProvider call, and the data source then gets empty provider
  // data.
  EXPECT_EQ(read_listing(), "none");
  Configure("first");
  EXPECT_EQ(read_listing(), "first");
  Configure("second");
  EXPECT_EQ(read_listing(), "second");
  Configure(nullptr);  // fails: no provider data afterwards
  EXPECT_EQ(read_listing(), "none");

  // A resource whose configure step fails does not run the operation.
  Configure("bad");
  // The provider itself accepts the token "bad". It is Widget::Configure that refuses it, which is
  // why the error appears at the read and not earlier.
  auto resp =
      Read(Widget4(Value::String("w"), Value::String("n"), Value::Bool(true), Value::String("x")));
  ASSERT_EQ(resp.diagnostics_size(), 1);
  EXPECT_EQ(resp.diagnostics(0).summary(), "Bad data");
  // Read records itself before doing anything else, so an empty log proves it was never entered.
  EXPECT_TRUE(probe_.calls.empty());
}

TEST_F(ServerTest, ExceptionsBecomeDiagnostics) {
  Configure("t1");
  // Set before the call starts, since Read checks the flag without locking.
  probe_.throw_in_read = true;
  auto resp =
      Read(Widget4(Value::String("w"), Value::String("n"), Value::Bool(true), Value::String("x")));
  // The call itself still succeeds, as the Read helper expects: the exception arrives as a
  // diagnostic whose detail contains its text, "boom".
  ASSERT_EQ(resp.diagnostics_size(), 1);
  EXPECT_EQ(resp.diagnostics(0).summary(), "Unexpected Provider Error");
  EXPECT_NE(resp.diagnostics(0).detail().find("boom"), std::string::npos);
}

TEST_F(ServerTest, StopProviderAndCallCancellationReachTheOperation) {
  Configure("t1");
  const Value blocking =
      Widget4(Value::String("block"), Value::String("n"), Value::Bool(true), Value::String("x"));
  // blocked_reads only ever grows, so n is the total since the test began: 1 for the first blocked
  // read and 2 for the second.
  auto wait_blocked = [&](int n) {
    std::unique_lock l(probe_.mu);
    return probe_.cv.wait_for(l, 5s, [&] { return probe_.blocked_reads >= n; });
  };

  // StopProvider.
  auto start = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return Read(blocking); });
  // Without this the stop could arrive before the read had begun and would not show that a running
  // operation is reached.
  ASSERT_TRUE(wait_blocked(1));
  grpc::ClientContext sctx;
  tfplugin6::StopProvider::Response stop;
  ASSERT_TRUE(stub_->StopProvider(&sctx, {}, &stop).ok());
  EXPECT_EQ(stop.error(), "");
  auto resp = pending.get();
  // Well under the 10 s after which a blocked read ends by itself, so finishing in time means the
  // stop ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(resp.diagnostics_size(), 1);
  EXPECT_EQ(resp.diagnostics(0).detail(), "cancelled");

  // Later operations are not affected by an earlier stop.
  auto fine =
      Read(Widget4(Value::String("w"), Value::String("n"), Value::Bool(true), Value::String("x")));
  EXPECT_EQ(fine.diagnostics_size(), 0);

  // The call's own cancellation.
  grpc::ClientContext cctx;
  // Calls the stub directly because the Read helper expects an OK status, while this call is meant
  // to end as CANCELLED.
  auto cancelled = std::async(std::launch::async, [&] {
    tfplugin6::ReadResource::Request req;
    tfplugin6::ReadResource::Response r;
    req.set_type_name("acme_widget");
    *req.mutable_current_state() = Dyn(blocking, WidgetType());
    return stub_->ReadResource(&cctx, req, &r);
  });
  ASSERT_TRUE(wait_blocked(2));
  cctx.TryCancel();
  EXPECT_EQ(cancelled.get().error_code(), grpc::StatusCode::CANCELLED);
  // The server side saw its stop token fire: the handler ends well before its 10 s fallback.
  std::unique_lock l(probe_.mu);
  // The client gets CANCELLED without waiting for the handler, so the server's side needs its own
  // check. The count is 2 because the read ended by StopProvider was the first.
  EXPECT_TRUE(probe_.cv.wait_for(l, 5s, [&] { return probe_.cancelled_reads >= 2; }));
  // Unlocked before the shutdown, so no handler that still needs the mutex can be held up by the
  // test.
  l.unlock();
  server_->Shutdown(5s);
  // Covers both stops and the shutdown. Staying below 8 s rules out that any blocked read waited
  // out its 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(ServerTest, TenCallsRunAtTheSameTime) {
  Configure("t1");
  // Set before the threads start. The first nine reads wait, and the tenth brings the count to 10
  // and lets them all go on.
  probe_.barrier_size = 10;
  std::vector<std::future<tfplugin6::ReadDataSource::Response>> reads;
  for (int i = 0; i < 10; ++i) {
    // launch::async gives each call its own thread. A deferred call would not start until get, so
    // the reads would run one after another and never meet at the barrier.
    reads.push_back(std::async(std::launch::async, [&] {
      grpc::ClientContext ctx;
      tfplugin6::ReadDataSource::Request req;
      tfplugin6::ReadDataSource::Response resp;
      req.set_type_name("acme_listing");
      EXPECT_TRUE(stub_->ReadDataSource(&ctx, req, &resp).ok());
      return resp;
    }));
  }
  for (auto& r : reads) {
    auto resp = r.get();
    // A read that waited in vain reports "Barrier" here, so a server that handled the calls in
    // turn would fail this check.
    EXPECT_EQ(resp.diagnostics_size(), 0) << Summaries(resp);
  }
}

}  // namespace
}  // namespace tfplugin::framework
