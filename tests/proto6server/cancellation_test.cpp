// Every way a protocol call is stopped, for every kind of resource operation, end to end: the
// transport's stop token, Operations, the resource's stop token, and the HTTP exchange the
// resource is waiting on, held by an API server that answers only when the test lets it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "framework/internal/msgpack.h"
#include "framework/provider_interface.h"
#include "net/http.h"
#include "proto6server/server.h"
#include "sandbox/http_server.h"
#include "support/local_server.h"
#include "tfplugin6.grpc.pb.h"

namespace tfplugin::proto6server {
namespace {

namespace fw = tfplugin::framework;
namespace sandbox = tidewarden::sandbox;
using namespace std::chrono_literals;

// Shared by the test, the API server's handler and the resource instances.
struct Probe {
  // Held while a predicate given to WaitFor reads the fields and while a change given to Set
  // writes them. Neither may lock mu again, because std::mutex is not recursive.
  std::mutex mu;
  std::condition_variable cv;
  // Written once in SetUp, before the provider server starts, so Job::Request reads it without
  // taking mu.
  std::string base_url;
  int arrived = 0;                     // requests the API server holds or has held
  bool released = false;               // the API server may answer
  bool stop_seen = false;              // the operation's stop token was requested
  std::optional<std::string> outcome;  // how the operation's exchange ended
  net::HttpClient http{10s, [](const char*) { return std::optional<std::string>(); }};

  // Returns the predicate's last value, so false means 10 s passed and it still did not hold. The
  // predicate is checked before the first wait, so a change made earlier is not missed.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, pred);
  }
  // Applies the change under the mutex and notifies after releasing it. It has to be notify_all:
  // the test and the API handler may be waiting on the same condition variable with different
  // predicates, and waking just one could pick the wrong waiter.
  void Set(const std::function<void()>& change) {
    {
      std::lock_guard l(mu);
      change();
    }
    cv.notify_all();
  }
};

struct jobModel {
  fw::StringValue ID{};
  fw::StringValue Name{};
  static const fw::ModelTable<jobModel>& Fields() {
    static const fw::ModelTable<jobModel> t{{"id", &jobModel::ID}, {"name", &jobModel::Name}};
    return t;
  }
};

// Each operation is one exchange with the API, as a provider's are.
class Job final : public fw::Resource {
 public:
  // The probe is borrowed, not owned, and has to outlive the resource.
  explicit Job(Probe* p) : p_(p) {}
  void Metadata(const fw::MetadataRequest& req, fw::MetadataResponse& resp) override {
    // With the provider's type name "acme" this gives "acme_job", the name CancellationTest::Call
    // puts in its requests.
    resp.type_name = req.provider_type_name + "_job";
  }
  void Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) override {
    resp.schema = fw::Schema{.attributes = {{"id", fw::StringAttribute{.computed = true}},
                                            {"name", fw::StringAttribute{.required = true}}}};
  }
  // Decodes the plan, sends the POST and saves a state only when an answer came. The saved id is
  // the constant "j-1", not a value parsed from the reply. A failed exchange returns early,
  // leaving a diagnostic and no state set here.
  void Create(std::stop_token stop, const fw::CreateRequest& req,
              fw::CreateResponse& resp) override {
    jobModel m;
    resp.diagnostics.Append(req.plan.Get(m));
    if (resp.diagnostics.HasError()) return;
    net::HttpRequest post = Request("POST", "/jobs");
    post.body = "{}";
    // A creation cannot be undone: once sent, its answer is waited for whatever the stop.
    post.finish_once_sent = true;
    if (!Exchange(stop, post, "Create failed", resp.diagnostics)) return;
    m.ID = fw::StringKnown("j-1");
    resp.diagnostics.Append(resp.state.Set(m));
  }
  // Sets no state of its own. The test looks at how the exchange ended and at the "Read failed"
  // diagnostic.
  void Read(std::stop_token stop, const fw::ReadRequest&, fw::ReadResponse& resp) override {
    Exchange(stop, Request("GET", "/jobs/j-1"), "Read failed", resp.diagnostics);
  }
  // Empty because Call sends either a null prior state (create) or a null planned state (delete),
  // never a change between two existing objects.
  void Update(std::stop_token, const fw::UpdateRequest&, fw::UpdateResponse&) override {}
  void Delete(std::stop_token stop, const fw::DeleteRequest&, fw::DeleteResponse& resp) override {
    Exchange(stop, Request("DELETE", "/jobs/j-1"), "Delete failed", resp.diagnostics);
  }

 private:
  net::HttpRequest Request(std::string method, const std::string& path) const {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = p_->base_url + path;
    return request;
  }
  // Runs one request to its end and publishes the result as "answered 200" or "failed: " plus the
  // error message, the two prefixes the test tells apart. The caller's summary is used for the
  // diagnostic, so the client can see which operation failed.
  bool Exchange(std::stop_token stop, const net::HttpRequest& request, const char* summary,
                fw::Diagnostics& diags) {
    // Registered before the request starts, so it covers the whole exchange. The callback runs on
    // the thread that requests the stop, or right here if the stop came earlier. It locks the
    // probe's mutex, so this function must not hold that mutex at this point.
    std::stop_callback seen(stop, [this] { p_->Set([this] { p_->stop_seen = true; }); });
    // Blocks with mu free. The API handler needs that mutex to count the arrival and wait for its
    // release.
    auto answer = p_->http.Do(stop, request);
    std::string outcome = answer.ok() ? "answered " + std::to_string(answer.value().status)
                                      : "failed: " + answer.error().message();
    p_->Set([&] { p_->outcome = outcome; });
    if (!answer.ok()) diags.AddError(summary, answer.error().message());
    return answer.ok();
  }
  Probe* p_;
};

class JobProvider final : public fw::Provider {
 public:
  explicit JobProvider(Probe* p) : p_(p) {}
  void Metadata(const fw::ProviderMetadataRequest&, fw::ProviderMetadataResponse& resp) override {
    resp.type_name = "acme";
  }
  void Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) override {
    resp.schema = fw::Schema{};
  }
  void Configure(std::stop_token, const fw::ProviderConfigureRequest&,
                 fw::ProviderConfigureResponse&) override {}
  std::vector<fw::ResourceFactory> Resources() override {
    // The factory captures a copy of the pointer rather than this, so it depends on the probe's
    // lifetime and not on the provider object's.
    Probe* p = p_;
    return {[p] { return std::make_unique<Job>(p); }};
  }
  std::vector<fw::DataSourceFactory> DataSources() override { return {}; }

 private:
  Probe* p_;
};

// The wire type of a job. It has to agree with Job::Schema, since the requests are encoded with it
// and the returned state is decoded with it.
fw::Type JobType() {
  return fw::Type::Object({{"id", fw::Type::String()}, {"name", fw::Type::String()}});
}

// The value has to fit JobType: the encoded result is dereferenced with no check for a failure.
tfplugin6::DynamicValue Dyn(const fw::Value& v) {
  fw::Diagnostics d;
  tfplugin6::DynamicValue out;
  out.set_msgpack(*fw::EncodeMsgpack(v, JobType(), d));
  return out;
}

// Only the id varies: "j-1" for an existing object, unknown in a create's plan, null in its
// configuration.
fw::Value JobValue(fw::Value id) {
  return fw::Value::MakeObject({{"id", std::move(id)}, {"name", fw::Value::String("n")}});
}

enum class Op { kRead, kCreate, kDelete };
// The first and last end the client's call itself, so the client gets an error status.
// StopProvider is a separate call that stops the operation while its own call still completes
// normally.
enum class StopBy { kCallCancelled, kStopProvider, kDeadline };

// What the client saw of one call.
struct Answer {
  grpc::StatusCode code;
  std::string diagnostics;  // summaries, one per line
  std::string new_id;       // the new state's id, "" when there is none
};

class CancellationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts the arrival before holding the request, which tells the test that it reached the API.
    // The hold ends when the test releases it, or after WaitFor's 10 s, so a broken test cannot
    // hang here for good.
    api_.Route("*", "/jobs.*", [this](const sandbox::ServerRequest&) {
      probe_.Set([this] { ++probe_.arrived; });
      probe_.WaitFor([this] { return probe_.released; });
      return sandbox::ServerReply::Json(200, R"({"id":"j-1"})");
    });
    ASSERT_TRUE(api_.Start());
    probe_.base_url = api_.base_url();
    server_ = twtest::LocalServer::Start([this](plugin::h2::MethodTable& methods) {
      AddProviderService([this] { return std::make_unique<JobProvider>(&probe_); }, methods);
    });
    ASSERT_TRUE(server_);
    stub_ = tfplugin6::Provider::NewStub(server_->channel());
  }
  void TearDown() override {
    // Released before the servers stop, because a failed assertion can leave the test with a
    // request still held.
    probe_.Set([this] { probe_.released = true; });
    server_->Shutdown(1s);
    api_.Stop();
  }

  // Blocks until the call ends, so the test runs it on another thread. The context belongs to the
  // caller, which needs it to cancel the call or set its deadline.
  Answer Call(Op op, grpc::ClientContext* ctx) {
    Answer answer{};
    grpc::Status status;
    if (op == Op::kRead) {
      tfplugin6::ReadResource::Request req;
      tfplugin6::ReadResource::Response resp;
      req.set_type_name("acme_job");
      *req.mutable_current_state() = Dyn(JobValue(fw::Value::String("j-1")));
      status = stub_->ReadResource(ctx, req, &resp);
      for (const auto& d : resp.diagnostics()) answer.diagnostics += d.summary() + "\n";
    } else {
      // The null side selects the operation. A create has a null prior state and a planned id that
      // is unknown; a delete has prior id "j-1" and a null plan and configuration.
      const bool create = op == Op::kCreate;
      const fw::Value prior = create ? fw::Value::Null() : JobValue(fw::Value::String("j-1"));
      const fw::Value planned = create ? JobValue(fw::Value::Unknown()) : fw::Value::Null();
      const fw::Value config = create ? JobValue(fw::Value::Null()) : fw::Value::Null();
      tfplugin6::ApplyResourceChange::Request req;
      tfplugin6::ApplyResourceChange::Response resp;
      req.set_type_name("acme_job");
      *req.mutable_prior_state() = Dyn(prior);
      *req.mutable_planned_state() = Dyn(planned);
      *req.mutable_config() = Dyn(config);
      status = stub_->ApplyResourceChange(ctx, req, &resp);
      for (const auto& d : resp.diagnostics()) answer.diagnostics += d.summary() + "\n";
      // Decoded only when the call succeeded and carried a state. A null state, as after a delete,
      // leaves new_id empty.
      if (status.ok() && !resp.new_state().msgpack().empty()) {
        fw::Diagnostics d;
        auto state = fw::DecodeMsgpack(resp.new_state().msgpack(), JobType(), d);
        if (state && state->IsKnown() && !state->IsNull()) {
          answer.new_id = state->Attribute("id").AsString();
        }
      }
    }
    answer.code = status.error_code();
    return answer;
  }

  // Declared first and so destroyed last: the API handler and the Job instances hold references
  // into it.
  Probe probe_;
  sandbox::HttpServer api_;
  std::unique_ptr<twtest::LocalServer> server_;
  std::unique_ptr<tfplugin6::Provider::Stub> stub_;
};

// The stop reaches the operation while the API holds its request: a read or a delete gives up at
// once, while a create already sent waits for its answer and keeps it, sending nothing twice.
TEST_F(CancellationTest, EveryStopReachesEveryOperation) {
  const struct {
    const char* name;
    StopBy by;
    Op op;
  } cases[] = {
      {"read, call cancelled", StopBy::kCallCancelled, Op::kRead},
      {"read, StopProvider", StopBy::kStopProvider, Op::kRead},
      {"read, deadline", StopBy::kDeadline, Op::kRead},
      {"create, call cancelled", StopBy::kCallCancelled, Op::kCreate},
      {"create, StopProvider", StopBy::kStopProvider, Op::kCreate},
      {"create, deadline", StopBy::kDeadline, Op::kCreate},
      {"delete, call cancelled", StopBy::kCallCancelled, Op::kDelete},
      {"delete, StopProvider", StopBy::kStopProvider, Op::kDelete},
      {"delete, deadline", StopBy::kDeadline, Op::kDelete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe is shared by all the cases. Clearing released before the call starts matters most,
    // since a leftover true would let the API answer before the stop arrives.
    probe_.Set([this] {
      probe_.arrived = 0;
      probe_.released = false;
      probe_.stop_seen = false;
      probe_.outcome.reset();
    });
    // Makes the later count of POST requests cover this case alone.
    api_.ClearLog();

    grpc::ClientContext ctx;
    // Long enough for the request to reach the API first; the API holds it past the deadline.
    if (c.by == StopBy::kDeadline) ctx.set_deadline(std::chrono::system_clock::now() + 2s);
    auto pending = std::async(std::launch::async, [&] { return Call(c.op, &ctx); });
    // The stop is issued only once the API holds the request. For a create this means the request
    // was already sent, the condition under which finish_once_sent applies.
    ASSERT_TRUE(probe_.WaitFor([this] { return probe_.arrived == 1; }));

    if (c.by == StopBy::kCallCancelled) ctx.TryCancel();
    if (c.by == StopBy::kStopProvider) {
      grpc::ClientContext sctx;
      tfplugin6::StopProvider::Response stopped;
      ASSERT_TRUE(stub_->StopProvider(&sctx, {}, &stopped).ok());
    }
    EXPECT_TRUE(probe_.WaitFor([this] { return probe_.stop_seen; })) << "the stop never came";

    if (c.op != Op::kCreate) {
      // Given up while the API still holds the request.
      EXPECT_TRUE(probe_.WaitFor([this] { return probe_.outcome.has_value(); }));
      // rfind with position 0 tests for a prefix. Reading outcome without the mutex works here
      // because the exchange writes it once and it is next reset when the following case begins.
      EXPECT_EQ(probe_.outcome.value_or("").rfind("failed: ", 0), 0u)
          << probe_.outcome.value_or("no outcome");
    }
    probe_.Set([this] { probe_.released = true; });
    Answer answer = pending.get();
    // A cancelled or expired call returns to the client while Create may still be waiting for the
    // API, so the end of the exchange is awaited separately from the client's answer.
    ASSERT_TRUE(probe_.WaitFor([this] { return probe_.outcome.has_value(); }));

    // StopProvider leaves the call's status OK, and the interruption shows up as a diagnostic
    // instead.
    const grpc::StatusCode want = c.by == StopBy::kCallCancelled ? grpc::StatusCode::CANCELLED
                                  : c.by == StopBy::kDeadline ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                              : grpc::StatusCode::OK;
    EXPECT_EQ(answer.code, want);
    if (c.op == Op::kCreate) {
      EXPECT_EQ(probe_.outcome.value_or(""), "answered 200");
      EXPECT_EQ(api_.requests("POST", "/jobs").size(), 1u);
      // Only here does the client receive a response to inspect. The other two stops end a
      // create's call with an error status, though the exchange itself still completes.
      if (c.by == StopBy::kStopProvider) {
        EXPECT_EQ(answer.diagnostics, "");
        EXPECT_EQ(answer.new_id, "j-1");
      }
    } else if (c.by == StopBy::kStopProvider) {
      EXPECT_EQ(answer.diagnostics, c.op == Op::kRead ? "Read failed\n" : "Delete failed\n");
    }
  }
}

}  // namespace
}  // namespace tfplugin::proto6server
