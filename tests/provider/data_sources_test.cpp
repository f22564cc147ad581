// The catalogue data sources through the whole provider service, against a loopback fake of
// the API: order, empty answers, missing members, failures, cancellation and concurrency.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "framework/internal/msgpack.h"
#include "proto6server/server.h"
#include "provider/data_source_organizations.h"
#include "provider/data_source_zones.h"
#include "provider/provider.h"
#include "sandbox/http_server.h"
#include "support/local_server.h"
#include "tfplugin6.grpc.pb.h"

namespace tidewarden::provider {
namespace {

namespace fw = tfplugin::framework;
using namespace std::chrono_literals;

// The token in this reply comes back in ZonesReadAsTheAPIAnswers, which expects the header "Bearer
// jwt-1" on the list request. The two values must change together.
const char* kTokenOK = R"({"access_token":"jwt-1","expires_in":3600})";

// State() decodes the returned state against this type, so its members have to match what the
// provider encodes for zones. Zone6 builds values with the same six names.
fw::Type ZonesType() {
  fw::Type::Attributes zone;
  for (const char* n : {"id", "name", "status", "provider", "location_city", "storage_type"}) {
    zone.emplace(n, fw::Type::String());
  }
  return fw::Type::Object({{"zones", fw::Type::List(fw::Type::Object(zone))}});
}

fw::Type OrgsType() {
  fw::Type::Attributes org;
  for (const char* n : {"id", "name", "status", "role"}) org.emplace(n, fw::Type::String());
  return fw::Type::Object({{"organizations", fw::Type::List(fw::Type::Object(org))}});
}

class DataSourcesTest : public ::testing::Test {
 protected:
  // The token route and the running fake come first because Configure() puts api_.base_url() into
  // the provider's configuration. A test begins with a configured provider and adds only its own
  // list routes.
  void SetUp() override {
    api_.Route("POST", "/token/", [](const sandbox::ServerRequest&) {
      return sandbox::ServerReply::Json(200, kTokenOK);
    });
    ASSERT_TRUE(api_.Start());
    StartProvider();
    Configure();
  }
  // Replaces both the server and the stub, since the stub is bound to the channel of the server it
  // was made from. A test that wants a provider without earlier state calls this again and then
  // Configure().
  void StartProvider() {
    server_ = twtest::LocalServer::Start([](tfplugin::plugin::h2::MethodTable& methods) {
      tfplugin::proto6server::AddProviderService(New("0.1.0"), methods);
    });
    ASSERT_TRUE(server_);
    stub_ = tfplugin6::Provider::NewStub(server_->channel());
  }
  void TearDown() override {
    // Exchanges parked by a Hang fault are let go before anything is shut down, so that no handler
    // is still waiting when the servers stop. The fake API goes last and so outlives the provider
    // that calls it.
    api_.ReleaseHangs();
    server_->Shutdown(1s);
    api_.Stop();
  }

  // Expects no diagnostics even when the token endpoint refuses: FailedTokenExchangeIsTheDetail
  // calls this with a 401 route in place. Bad credentials therefore show up in the first read and
  // not here.
  void Configure() {
    grpc::ClientContext ctx;
    tfplugin6::ConfigureProvider::Request req;
    tfplugin6::ConfigureProvider::Response resp;
    // The type and the value below must name the same four attributes. The environment is sent as
    // an explicit null, which is how an attribute left unset is encoded.
    fw::Type t = fw::Type::Object({{"api_key", fw::Type::String()},
                                   {"environment", fw::Type::String()},
                                   {"api_url", fw::Type::String()},
                                   {"token_url", fw::Type::String()}});
    fw::Diagnostics d;
    req.mutable_config()->set_msgpack(*fw::EncodeMsgpack(
        fw::Value::MakeObject({{"api_key", fw::Value::String("key")},
                               {"environment", fw::Value::Null()},
                               {"api_url", fw::Value::String(api_.base_url() + "/api/v1/")},
                               {"token_url", fw::Value::String(api_.base_url() + "/token/")}}),
        t, d));
    ASSERT_TRUE(stub_->ConfigureProvider(&ctx, req, &resp).ok());
    // The streamed message is evaluated only when the assertion fails, so diagnostics(0) is not
    // touched when the list is empty.
    ASSERT_EQ(resp.diagnostics_size(), 0) << resp.diagnostics(0).detail();
  }

  // The RPC itself is expected to succeed even when the read fails, as provider errors travel in
  // the response's diagnostics. EXPECT is used because a fatal ASSERT cannot return from a
  // non-void function. Apart from the stub it uses only locals, which lets TenConcurrentReads call
  // it from ten threads.
  tfplugin6::ReadDataSource::Response Read(const std::string& type) {
    grpc::ClientContext ctx;
    tfplugin6::ReadDataSource::Request req;
    tfplugin6::ReadDataSource::Response resp;
    req.set_type_name(type);
    // Hand-written MessagePack: 0x81 opens a map of one entry, 0xa5 a string of 5 bytes ("zones"),
    // 0xad one of 13 ("organizations"), and 0xc0 is nil. A name starting with a hex digit such as
    // "a" would be swallowed by the escape before it, and the literal would have to be split.
    req.mutable_config()->set_msgpack(type == "tidewarden_zones" ? "\x81\xa5zones\xc0"
                                                                 : "\x81\xadorganizations\xc0");
    EXPECT_TRUE(stub_->ReadDataSource(&ctx, req, &resp).ok());
    return resp;
  }

  // On a decoding failure the test is marked failed with the diagnostics, and a default value is
  // returned so that the caller's comparison can still run.
  fw::Value State(const tfplugin6::ReadDataSource::Response& resp, const fw::Type& t) {
    fw::Diagnostics d;
    auto v = fw::DecodeMsgpack(resp.state().msgpack(), t, d);
    EXPECT_TRUE(v) << d.String();
    return v ? *v : fw::Value();
  }

  // The handler outlives this call, so it captures status and body by value. Calling it again
  // replaces the answer, which the table-driven tests rely on.
  void AnswerZones(int status, std::string body) {
    api_.Route("GET", "/api/v1/zones", [status, body](const sandbox::ServerRequest&) {
      return sandbox::ServerReply::Json(status, body);
    });
  }

  sandbox::HttpServer api_;
  std::unique_ptr<twtest::LocalServer> server_;
  std::unique_ptr<tfplugin6::Provider::Stub> stub_;
};

// All six parameters have the same type, so swapped arguments compile silently; the order is id,
// name, status, provider, city, storage.
fw::Value Zone6(const char* id, const char* name, const char* status, const char* prov,
                const char* city, const char* storage) {
  return fw::Value::MakeObject({{"id", fw::Value::String(id)},
                                {"name", fw::Value::String(name)},
                                {"status", fw::Value::String(status)},
                                {"provider", fw::Value::String(prov)},
                                {"location_city", fw::Value::String(city)},
                                {"storage_type", fw::Value::String(storage)}});
}

// In the second case name is null, status is empty and storage_type is absent, and all three must
// read as "". The list differs: empty or absent, it becomes null and not an empty list.
TEST_F(DataSourcesTest, ZonesReadAsTheAPIAnswers) {
  struct Case {
    const char* name;
    std::string body;
    fw::Value want;  // the zones attribute
  };
  const std::vector<Case> cases = {
      {"order kept, duplicates and any status passed on",
       R"({"zones":[
           {"id":"c","name":"zc","status":"active","provider":"p","location_city":"x","storage_type":"s"},
           {"id":"a","name":"za","status":"maintenance","provider":"p","location_city":"y","storage_type":"s"},
           {"id":"a","name":"za","status":"active","provider":"p","location_city":"y","storage_type":"s"}]})",
       fw::Value::MakeList({Zone6("c", "zc", "active", "p", "x", "s"),
                            Zone6("a", "za", "maintenance", "p", "y", "s"),
                            Zone6("a", "za", "active", "p", "y", "s")})},
      {"missing, null and empty members are known empty strings",
       R"({"zones":[{"id":"z1","name":null,"status":"","provider":"p","location_city":"c"}]})",
       fw::Value::MakeList({Zone6("z1", "", "", "p", "c", "")})},
      {"empty list gives a null attribute", R"({"zones":[]})", fw::Value::Null()},
      {"no list member at all gives a null attribute", R"({"other":1})", fw::Value::Null()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerZones(200, c.body);
    auto resp = Read("tidewarden_zones");
    ASSERT_EQ(resp.diagnostics_size(), 0) << resp.diagnostics(0).detail();
    EXPECT_EQ(State(resp, ZonesType()).Attribute("zones"), c.want);
  }
  // The fake keeps the requests of every case in the loop; the first is enough to show that the
  // exchanged token is sent.
  auto reqs = api_.requests("GET", "/api/v1/zones");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer jwt-1");
}

// The second organization spells its keys "ID" and "Name" and has no status, so it checks that
// member names match regardless of case and that the gap becomes "".
TEST_F(DataSourcesTest, OrganizationsReadAsTheAPIAnswers) {
  api_.Route("GET", "/api/v1/organizations", [](const sandbox::ServerRequest&) {
    return sandbox::ServerReply::Json(
        200, R"({"organizations":[{"id":"o2","name":"Two","status":"active","role":"owner"},
                                   {"ID":"o1","Name":"One","role":"viewer"}]})");
  });
  auto resp = Read("tidewarden_organizations");
  ASSERT_EQ(resp.diagnostics_size(), 0) << resp.diagnostics(0).detail();
  auto org = [](const char* id, const char* name, const char* status, const char* role) {
    return fw::Value::MakeObject({{"id", fw::Value::String(id)},
                                  {"name", fw::Value::String(name)},
                                  {"status", fw::Value::String(status)},
                                  {"role", fw::Value::String(role)}});
  };
  EXPECT_EQ(
      State(resp, OrgsType()).Attribute("organizations"),
      fw::Value::MakeList({org("o2", "Two", "active", "owner"), org("o1", "One", "", "viewer")}));

  api_.Route("GET", "/api/v1/organizations", [](const sandbox::ServerRequest&) {
    return sandbox::ServerReply::Json(200, R"({"organizations":null})");
  });
  EXPECT_TRUE(
      State(Read("tidewarden_organizations"), OrgsType()).Attribute("organizations").IsNull());
}

TEST_F(DataSourcesTest, FailuresBecomeOneDiagnosticWithTheErrorsMessage) {
  struct Case {
    const char* name;
    // Run inside the loop and not while the table is built, because the first two cases set the
    // same route and the later one would overwrite the earlier.
    std::function<void()> arrange;
    std::string type;
    std::string summary, detail;
  };
  const std::vector<Case> cases = {
      {"500 with an error code", [&] { AnswerZones(500, R"({"error":"zone_db_down"})"); },
       "tidewarden_zones", "Zone list failed", "tidewarden API: HTTP 500 (zone_db_down)"},
      {"404 without a body", [&] { AnswerZones(404, ""); }, "tidewarden_zones", "Zone list failed",
       "tidewarden API: HTTP 404 (unknown)"},
      {"organizations 403",
       [&] {
         api_.Route("GET", "/api/v1/organizations", [](const sandbox::ServerRequest&) {
           return sandbox::ServerReply::Json(403, R"({"error":"forbidden"})");
         });
       },
       "tidewarden_organizations", "Organization list failed",
       "tidewarden API: HTTP 403 (forbidden)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto resp = Read(c.type);
    ASSERT_EQ(resp.diagnostics_size(), 1);
    EXPECT_EQ(resp.diagnostics(0).severity(), tfplugin6::Diagnostic::ERROR);
    EXPECT_EQ(resp.diagnostics(0).summary(), c.summary);
    EXPECT_EQ(resp.diagnostics(0).detail(), c.detail);
    // No steps means the error concerns the whole data source and points at no single attribute.
    EXPECT_EQ(resp.diagnostics(0).attribute().steps_size(), 0);
    EXPECT_TRUE(resp.state().msgpack().empty()) << "a failed read writes no state";
  }
}

TEST_F(DataSourcesTest, FailedTokenExchangeIsTheDetail) {
  // A fresh service, so that no JWT is cached yet.
  server_->Shutdown(0s);
  StartProvider();
  // The refusal must be in place before the read, which is when the exchange happens. The body's
  // "invalid_client" does not appear in the expected detail, only the status does.
  api_.Route("POST", "/token/", [](const sandbox::ServerRequest&) {
    return sandbox::ServerReply::Json(401, R"({"error":"invalid_client"})");
  });
  Configure();
  auto resp = Read("tidewarden_zones");
  ASSERT_EQ(resp.diagnostics_size(), 1);
  EXPECT_EQ(resp.diagnostics(0).summary(), "Zone list failed");
  EXPECT_EQ(resp.diagnostics(0).detail(),
            "token exchange failed: HTTP 401 (revoked key? wrong environment?)");
}

// Calls the data sources directly, without the service and without configuring them, so Read has
// no client to use. It must report that as a diagnostic under the same summary as a failed
// request.
TEST(DataSourceUnitTest, ReadWithoutAClientIsAnError) {
  for (bool zones : {true, false}) {
    std::unique_ptr<fw::DataSource> d = zones ? NewZonesDataSource() : NewOrganizationsDataSource();
    fw::SchemaResponse sr;
    d->Schema({}, sr);
    fw::Diagnostics diags;
    auto schema = std::make_shared<const fw::CompiledSchema>(fw::Compile(sr.schema, diags));
    fw::DataSourceReadResponse resp{fw::Data(schema, fw::NullObject(schema->type))};
    // A default-constructed stop_token can never signal a stop, so cancellation plays no part
    // here.
    d->Read(std::stop_token(), {fw::Data(schema, fw::NullObject(schema->type))}, resp);
    ASSERT_EQ(resp.diagnostics.size(), 1u);
    EXPECT_EQ(resp.diagnostics[0].summary, zones ? "Zone list failed" : "Organization list failed");
    EXPECT_FALSE(resp.diagnostics[0].detail.empty());
  }
}

TEST_F(DataSourcesTest, StopProviderEndsAHungExchangeWithinASecond) {
  AnswerZones(200, R"({"zones":[]})");
  api_.AddFault("GET", "/api/v1/zones", sandbox::Fault::Hang());
  // The async policy forces a separate thread; a deferred task would not start until waited for,
  // and the poll below would never see a request.
  auto pending = std::async(std::launch::async, [&] { return Read("tidewarden_zones"); });
  // Wait until the exchange is under way: the request has reached the server.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (api_.requests("GET", "/api/v1/zones").empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(api_.requests("GET", "/api/v1/zones").empty());
  // Taken before the RPC, so the one-second limit covers StopProvider itself as well as the end of
  // the read.
  auto stopped = std::chrono::steady_clock::now();
  grpc::ClientContext ctx;
  tfplugin6::StopProvider::Response stop;
  ASSERT_TRUE(stub_->StopProvider(&ctx, {}, &stop).ok());
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready) << "still hung a second later";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  auto resp = pending.get();
  ASSERT_EQ(resp.diagnostics_size(), 1);
  EXPECT_EQ(resp.diagnostics(0).summary(), "Zone list failed");
}

TEST_F(DataSourcesTest, TenConcurrentReads) {
  // The API answers only once all ten requests are in flight at the same time. The gate belongs
  // to the route, not to this frame: a handler's last use of it is ordered before the reads end
  // only through the socket, which ThreadSanitizer cannot follow into the frame's later reuse.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto gate = std::make_shared<Gate>();
  api_.Route("GET", "/api/v1/zones", [gate](const sandbox::ServerRequest&) {
    std::unique_lock l(gate->mu);
    ++gate->arrived;
    gate->cv.notify_all();
    // Waiting releases the mutex, so the other handlers can enter and count themselves. The first
    // nine sleep; the tenth raises arrived to 10, wakes them and passes at once. The count never
    // falls, so a late waker passes too. If reads were serialized, the timeout would give a 503
    // and a failed expectation instead of a deadlock.
    if (!gate->cv.wait_for(l, 10s, [&] { return gate->arrived >= 10; })) {
      return sandbox::ServerReply::Json(503, R"({"error":"not_concurrent"})");
    }
    return sandbox::ServerReply::Json(200, R"({"zones":[{"id":"z"}]})");
  });
  std::vector<std::future<tfplugin6::ReadDataSource::Response>> reads;
  for (int i = 0; i < 10; ++i) {
    reads.push_back(std::async(std::launch::async, [&] { return Read("tidewarden_zones"); }));
  }
  // Results are collected only after all ten reads have been launched; calling get() in the loop
  // above would run them one by one and the gate would never fill.
  for (auto& r : reads) {
    auto resp = r.get();
    EXPECT_EQ(resp.diagnostics_size(), 0) << resp.diagnostics(0).detail();
  }
}

}  // namespace
}  // namespace tidewarden::provider
