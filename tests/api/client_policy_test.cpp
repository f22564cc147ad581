// The Client's own policy, on a scripted transport: which requests it makes, when it exchanges
// its key for a JWT, how it judges answers, and which requests may not be abandoned once sent.
// What HttpClient does with those requests on the wire is tested in tests/net and in
// client_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "provider/api/client.h"
#include "support/api_testdata.h"
#include "support/fake_clock.h"
#include "support/status_of.h"
#include "support/fake_transport.h"

namespace tidewarden::provider::api {
namespace {

namespace base = tfplugin::base;
namespace net = tfplugin::net;
using twtest::StatusOf;
using twtest::FakeAnswer;
using twtest::FakeGate;
using twtest::FakeTransport;
using namespace std::chrono_literals;

// The transport is scripted by method and URL, so the URLs the tests build from these two
// constants must equal, character for character, what the client sends.
constexpr char kAPI[] = "https://api.test/api/v1";
constexpr char kTokenURL[] = "https://auth.test/application/o/token/";
// 3600 s less the one-minute margin keeps this token fresh for 3540 s, so a client whose clock is
// not advanced makes a single exchange however many calls follow.
constexpr char kTokenOK[] = R"({"access_token":"jwt-1","expires_in":3600})";
// An answer every operation reads as success.
constexpr char kAnyOK[] = R"({"zones":[],"organizations":[],"project":{"id":"p1"},"tokens":[],)"
                          R"("token":{"id":"t1","type":"write","secret":"s1"}})";

// The nine operations, with the request each makes.
struct Operation {
  // Names the operation in failure output and traces; nothing is looked up by it.
  const char* name;
  const char* method;
  std::string url;
  bool creation;  // its request, once sent, must run to its answer
  // StatusOf drops the value of a Result so that all the operations fit one signature.
  // CloseProject and DeleteToken return a Status already and are called directly.
  std::function<Status(Client&, std::stop_token)> call;
};

// An operation added to this table gets its default answer from the fixture and is then covered by
// the not-found, finish-once-sent and stop tests, which loop over it. The ids are plain letters,
// so no URL here depends on escaping.
std::vector<Operation> Operations() {
  const std::string api = kAPI;
  return {
      {"Zones", "GET", api + "/zones", false,
       [](Client& c, std::stop_token s) { return StatusOf(c.Zones(s)); }},
      {"Organizations", "GET", api + "/organizations", false,
       [](Client& c, std::stop_token s) { return StatusOf(c.Organizations(s)); }},
      {"GetProject", "GET", api + "/projects/p", false,
       [](Client& c, std::stop_token s) { return StatusOf(c.GetProject(s, "p")); }},
      {"CreateProject", "POST", api + "/organizations/o/projects", true,
       [](Client& c, std::stop_token s) { return StatusOf(c.CreateProject(s, "o", {})); }},
      {"UpdateProject", "PATCH", api + "/projects/p", false,
       [](Client& c, std::stop_token s) { return StatusOf(c.UpdateProject(s, "p", {})); }},
      {"CloseProject", "POST", api + "/projects/p/close", false,
       [](Client& c, std::stop_token s) { return c.CloseProject(s, "p"); }},
      {"ListTokens", "GET", api + "/projects/p/tokens", false,
       [](Client& c, std::stop_token s) { return StatusOf(c.ListTokens(s, "p")); }},
      {"CreateToken", "POST", api + "/projects/p/tokens", true,
       [](Client& c, std::stop_token s) { return StatusOf(c.CreateToken(s, "p", {})); }},
      {"DeleteToken", "DELETE", api + "/projects/p/tokens/t", false,
       [](Client& c, std::stop_token s) { return c.DeleteToken(s, "p", "t"); }},
  };
}

// The test and the client hold the same transport: the test scripts answers and reads the log
// through fake_ while the client sends through it. Resetting client_ drops the cached token but
// keeps the scripts, the log and the clock's time.
class ClientPolicyTest : public ::testing::Test {
 protected:
  // Default answers are in place before the test body runs, so a test scripts just the answer it
  // is about. A rule added later for the same method and URL is used first; one added with a count
  // of 1 serves one request and then gives way to the older rule.
  ClientPolicyTest() {
    fake_->On("POST", kTokenURL, FakeAnswer::Reply(200, kTokenOK));
    for (const Operation& op : Operations()) {
      fake_->On(op.method, op.url, FakeAnswer::Reply(200, kAnyOK));
    }
  }

  // The client is made on first use, so a test can script the token endpoint beforehand and can
  // start over with an empty token cache by resetting client_.
  Client& client() {
    if (!client_) {
      client_ =
          NewClient(kAPI, kTokenURL, "key",
                    ClientOptions{.now = [this] { return clock_.now(); }, .transport = fake_});
    }
    return *client_;
  }

  // Counts from the transport's log, so the number starts again from zero after ClearLog.
  std::size_t Exchanges() const { return fake_->requests("POST", kTokenURL).size(); }

  // Keeps the log's order, so back() is the latest request to the API.
  std::vector<net::HttpRequest> APIRequests() const {
    std::vector<net::HttpRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.url != kTokenURL) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<FakeTransport> fake_ = std::make_shared<FakeTransport>();
  twtest::FakeClock clock_;
  // The client's clock function points into this fixture. Declared last, client_ is destroyed
  // first, while clock_ still exists.
  std::shared_ptr<Client> client_;
};

// Each case fills the cache with one call and then probes both sides of the limit: 1 ns before it
// the count of exchanges is still 1, at the limit itself it becomes 2. With expires_in 61 the
// limit is 61 - 60 = 1 s; with 0, the assumed 300 s less 60 s give 240 s.
TEST_F(ClientPolicyTest, TheTokenIsCachedForItsLifetimeLessAMinute) {
  const struct {
    const char* body;
    // Zero means the token is stale as soon as it arrives: the very next call exchanges again
    // although the clock has not moved.
    std::chrono::seconds fresh_for;  // reused while less than this has elapsed
  } cases[] = {
      {R"({"access_token":"j","expires_in":3600})", 3540s},
      {R"({"access_token":"j","expires_in":61})", 1s},
      {R"({"access_token":"j","expires_in":60})", 0s},
      {R"({"access_token":"j","expires_in":1})", 0s},
      // No usable lifetime: five minutes are assumed.
      {R"({"access_token":"j","expires_in":0})", 240s},
      {R"({"access_token":"j","expires_in":-5})", 240s},
      {R"({"access_token":"j","expires_in":null})", 240s},
      {R"({"access_token":"j"})", 240s},
  };
  const std::string zones = std::string(kAPI) + "/zones";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_->On("POST", kTokenURL, FakeAnswer::Reply(200, c.body));
    fake_->ClearLog();
    // Without a new client the token of the case before could still be fresh, and the first call
    // would make no exchange.
    client_.reset();
    ASSERT_TRUE(client().Zones({}).ok());
    ASSERT_EQ(Exchanges(), 1u);
    if (c.fresh_for > 0s) {
      clock_.Advance(c.fresh_for - 1ns);
      ASSERT_TRUE(client().Zones({}).ok());
      // Shows that the cached token was really put on the request, not just that no exchange took
      // place.
      EXPECT_EQ(APIRequests().back().headers, (net::Headers{{"Authorization", "Bearer j"}}));
      EXPECT_EQ(Exchanges(), 1u);
      // This last nanosecond brings the elapsed time to exactly fresh_for, where the token must no
      // longer be used.
      clock_.Advance(1ns);
    }
    ASSERT_TRUE(client().Zones({}).ok());
    EXPECT_EQ(Exchanges(), 2u);
  }

  // A lifetime beyond the clock's range saturates instead of wrapping round to the past.
  fake_->On("POST", kTokenURL,
            FakeAnswer::Reply(200, R"({"access_token":"j","expires_in":9223372036854775807})"));
  fake_->ClearLog();
  client_.reset();
  ASSERT_TRUE(client().Zones({}).ok());
  // The lifetime is the largest 64-bit number of seconds, which overflows when converted to a
  // clock that counts nanoseconds. A wrapped expiry would lie in the past and force a second
  // exchange; after a hundred years there must still be one.
  clock_.Advance(100 * 365 * 24h);
  ASSERT_TRUE(client().Zones({}).ok());
  EXPECT_EQ(Exchanges(), 1u);
}

TEST_F(ClientPolicyTest, ConcurrentCallersShareOneExchange) {
  // The exchange is held until every caller has started: they find it under way.
  auto gate = std::make_shared<FakeGate>();
  // The count of 1 ties the gate to the first exchange. A second one would be answered at once by
  // the fixture's default and show up in the count below.
  fake_->On("POST", kTokenURL, FakeAnswer::Reply(200, kTokenOK).HeldBy(gate), 1);
  Client& c = client();
  std::promise<void> all_started;
  std::shared_future<void> started = all_started.get_future().share();
  // The thread that brings this to zero fulfils the promise. The decrement is atomic, so exactly
  // one thread sees zero, which matters because a promise may be set just once.
  std::atomic<int> starting{8};
  std::vector<std::future<Result<std::vector<Zone>>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      if (--starting == 0) all_started.set_value();
      return c.Zones({});
    }));
  }
  // The first exchange has to be in the log before the count is checked, or the check would race
  // with the threads.
  ASSERT_TRUE(fake_->WaitForRequests(1));
  started.wait();
  EXPECT_EQ(fake_->requests().size(), 1u);  // the others wait for the one exchange
  gate->Open();
  for (auto& call : calls) {
    auto zones = call.get();
    ASSERT_TRUE(zones.ok()) << zones.error().message();
  }
  EXPECT_EQ(Exchanges(), 1u);
  const auto api = APIRequests();
  // Eight requests with one exchange between them: the waiting callers took the token that the
  // first one fetched.
  ASSERT_EQ(api.size(), 8u);
  for (const auto& r : api) EXPECT_EQ(r.headers.at(0).second, "Bearer jwt-1");
}

// A refusal is not shared with those who wait: it leaves no token, so the next caller in line
// makes an exchange of its own. Four callers therefore make four exchanges, no two of them at the
// same time.
TEST_F(ClientPolicyTest, AFailingExchangeIsTriedOncePerWaitingCallerOneAtATime) {
  // Each refusal is held until the test lets it go; the k-th exchange takes the k-th gate.
  constexpr int kCallers = 4;
  std::vector<std::shared_ptr<FakeGate>> gates;
  for (int i = 0; i < kCallers; ++i) gates.push_back(std::make_shared<FakeGate>());
  // Added from the last gate to the first, because the newest rule answers first: gate 0 is added
  // last and holds the first exchange.
  for (int i = kCallers - 1; i >= 0; --i) {
    fake_->On("POST", kTokenURL, FakeAnswer::Reply(500, "").HeldBy(gates[i]), 1);
  }
  Client& c = client();
  std::vector<std::future<Result<std::vector<Zone>>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&c] { return c.Zones({}); }));
  }
  for (int i = 0; i < kCallers; ++i) {
    // The log holds i + 1 requests once exchange i has arrived. Its gate is opened only after
    // that, so the in-flight check sees an exchange that is still held.
    ASSERT_TRUE(fake_->WaitForRequests(i + 1));
    EXPECT_EQ(fake_->in_flight(), 1) << i;
    gates[i]->Open();
  }
  for (auto& call : calls) {
    auto zones = call.get();
    ASSERT_FALSE(zones.ok());
    EXPECT_EQ(zones.error().message(),
              "token exchange failed: HTTP 500 (revoked key? wrong environment?)");
  }
  EXPECT_EQ(Exchanges(), static_cast<std::size_t>(kCallers));
  // Covers the moments between the checks in the loop: a brief overlap of two exchanges would have
  // raised this maximum to 2.
  EXPECT_EQ(fake_->most_in_flight(), 1);
  EXPECT_TRUE(APIRequests().empty());
}

// CloseProject serves as the probe because it reads no body on success, so the status alone
// decides: 200 to 299 succeed, while 199 and 300 are refusals. For a refusal the code in brackets
// is the body's error member, or unknown when it is empty, of the wrong type, or the body is not
// valid JSON.
TEST_F(ClientPolicyTest, StatusesBecomeErrors) {
  const struct {
    FakeAnswer answer;
    bool ok;
    // Left at its default for the successes, where it is not looked at.
    base::ErrorKind kind;
    std::string message;
    // True for 404 alone, whether or not the body carries a code; 410 does not count as not found.
    bool not_found;
  } cases[] = {
      {FakeAnswer::Reply(200, ""), true, {}, "", false},
      {FakeAnswer::Reply(202, "not json"), true, {}, "", false},
      {FakeAnswer::Reply(204, ""), true, {}, "", false},
      {FakeAnswer::Reply(299, R"({"error":"ignored"})"), true, {}, "", false},
      {FakeAnswer::Reply(199, ""), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 199 (unknown)", false},
      {FakeAnswer::Reply(300, R"({"error":"multiple"})"), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 300 (multiple)", false},
      {FakeAnswer::Reply(400, R"({"error":"bad_request","detail":"x"})"), false,
       base::ErrorKind::kAPI, "tidewarden API: HTTP 400 (bad_request)", false},
      {FakeAnswer::Reply(400, R"({"error":""})"), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 400 (unknown)", false},
      {FakeAnswer::Reply(400, R"({"error":5})"), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 400 (unknown)", false},
      {FakeAnswer::Reply(403, R"({"ERROR":"forbidden"})"), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 403 (forbidden)", false},
      {FakeAnswer::Reply(404, R"({"error":"project_not_found"})"), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 404 (project_not_found)", true},
      {FakeAnswer::Reply(404, "Not Found"), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 404 (unknown)", true},
      {FakeAnswer::Reply(409, R"({"error":"conflict"} extra)"), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 409 (unknown)", false},
      {FakeAnswer::Reply(410, R"({"error":"gone"})"), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 410 (gone)", false},
      {FakeAnswer::Reply(500, "<html>Internal error</html>"), false, base::ErrorKind::kAPI,
       "tidewarden API: HTTP 500 (unknown)", false},
      // The server's code reaches the terminal only with its control characters escaped.
      {FakeAnswer::Reply(400, R"({"error":"\u001b[2Jgone\nError: forged"})"), false,
       base::ErrorKind::kAPI, R"(tidewarden API: HTTP 400 (\x1b[2Jgone\nError: forged))", false},
      // Failures without an answer come back as the transport worded them.
      {FakeAnswer::Fail(base::ErrorKind::kTransport, "connection reset by peer"), false,
       base::ErrorKind::kTransport,
       std::string("POST ") + kAPI + "/projects/p/close: " + "connection reset by peer", false},
      {FakeAnswer::Fail(base::ErrorKind::kTimeout, "context deadline exceeded"), false,
       base::ErrorKind::kTimeout,
       std::string("POST ") + kAPI + "/projects/p/close: " + "context deadline exceeded", false},
  };
  const std::string close = std::string(kAPI) + "/projects/p/close";
  for (const auto& c : cases) {
    // Successes have an empty message, so their trace falls back to the status.
    SCOPED_TRACE(c.message.empty() ? std::to_string(c.answer.reply.status) : c.message);
    fake_->On("POST", close, c.answer);
    Status st = client().CloseProject({}, "p");
    ASSERT_EQ(st.ok(), c.ok);
    // A successful Status holds no error, so the checks below must not run for it.
    if (c.ok) continue;
    EXPECT_EQ(st.error().kind(), c.kind);
    EXPECT_EQ(st.error().message(), c.message);
    // IsNotFound accepts only an unwrapped error, so wrapping a refusal here would hide a 404 from
    // callers.
    EXPECT_FALSE(st.error().wrapped());
    EXPECT_EQ(IsNotFound(st.error()), c.not_found);
    if (c.kind == base::ErrorKind::kAPI) {
      EXPECT_EQ(AsAPIError(st.error())->Status, c.answer.reply.status);
    }
  }
  // No refusal touches the cached token.
  EXPECT_EQ(Exchanges(), 1u);
}

// A 404 from the token endpoint says nothing about the object asked for. If it passed for not
// found, a caller could take an existing token or project for gone.
TEST_F(ClientPolicyTest, TheExchangesFailuresAreWrappedAndNeverNotFound) {
  const struct {
    FakeAnswer answer;
    base::ErrorKind kind;
    std::string message;
    // True just for a failure to get an answer. A refusal or unreadable answer is worded by the
    // exchange itself, and a request that could not be built comes back unchanged.
    bool wrapped;
  } cases[] = {
      {FakeAnswer::Reply(404, R"({"error":"not_found"})"), base::ErrorKind::kFailed,
       "token exchange failed: HTTP 404 (revoked key? wrong environment?)", false},
      {FakeAnswer::Reply(200, R"({"access_token":""})"), base::ErrorKind::kFailed,
       "token exchange: unexpected response", false},
      {FakeAnswer::Fail(base::ErrorKind::kTransport, "dial tcp: connection refused"),
       base::ErrorKind::kTransport,
       std::string("token exchange: POST ") + kTokenURL + ": dial tcp: connection refused", true},
      {FakeAnswer::Fail(base::ErrorKind::kInvalidRequest, "bad URL"),
       base::ErrorKind::kInvalidRequest, std::string("POST ") + kTokenURL + ": bad URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // One failure per case is enough: a failed exchange caches nothing, so the same client has to
    // exchange again in the next case.
    fake_->On("POST", kTokenURL, c.answer, 1);
    fake_->ClearLog();
    Status st = client().DeleteToken({}, "p", "t");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), c.kind);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().wrapped(), c.wrapped);
    EXPECT_FALSE(IsNotFound(st.error()));
    EXPECT_TRUE(APIRequests().empty());  // nothing reaches the API without a token
  }
}

// Replaces the fixture's successful answers with a 404 while the token endpoint keeps working, so
// the error seen is the API's and not the exchange's.
TEST_F(ClientPolicyTest, EveryOperationReportsNotFound) {
  for (const Operation& op : Operations()) {
    fake_->On(op.method, op.url, FakeAnswer::Reply(404, R"({"error":"not_found"})"));
  }
  for (const Operation& op : Operations()) {
    Status st = op.call(client(), {});
    ASSERT_FALSE(st.ok()) << op.name;
    EXPECT_TRUE(IsNotFound(st.error())) << op.name;
    EXPECT_EQ(st.error().message(), "tidewarden API: HTTP 404 (not_found)") << op.name;
  }
}

// finish_once_sent is what the client tells the transport. A creation cut off after sending could
// leave an object whose id, or whose secret shown just once, never reached Terraform; the other
// operations may be abandoned.
TEST_F(ClientPolicyTest, OnlyTheTwoCreationsMustFinishOnceSent) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    fake_->ClearLog();
    ASSERT_TRUE(op.call(client(), {}).ok());
    const auto api = APIRequests();
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0].method, op.method);
    EXPECT_EQ(api[0].url, op.url);
    EXPECT_EQ(api[0].finish_once_sent, op.creation);
  }
  // The token exchange is never one of them: a stop always ends it.
  client_.reset();
  // With the log cleared and the client new, the next call has to make the exchange that is
  // inspected here.
  fake_->ClearLog();
  ASSERT_TRUE(client().Zones({}).ok());
  const auto exchanges = fake_->requests("POST", kTokenURL);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_FALSE(exchanges[0].finish_once_sent);
}

TEST_F(ClientPolicyTest, AStopDuringTheExchangeCancelsEvenACreationBeforeItIsSent) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    fake_->On("POST", kTokenURL, FakeAnswer::BlockUntilStopped(), 1);
    fake_->ClearLog();
    // Each round starts with a client that holds no token, so the operation cannot get past the
    // exchange that blocks.
    client_.reset();
    std::stop_source stop;
    // The client is created on the worker thread; the test thread does not touch client_ again
    // until call.get() has returned.
    auto call = std::async(std::launch::async, [&] { return op.call(client(), stop.get_token()); });
    // Without this wait the stop could come before the exchange was sent, which is a different
    // case.
    ASSERT_TRUE(fake_->WaitForRequests(1));
    stop.request_stop();
    Status st = call.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), base::ErrorKind::kCancelled);
    EXPECT_EQ(st.error().message(),
              std::string("token exchange: POST ") + kTokenURL + ": request cancelled");
    EXPECT_TRUE(st.error().wrapped());
    EXPECT_TRUE(APIRequests().empty());
  }
}

TEST_F(ClientPolicyTest, AStopDuringTheRequestIsTheRequestsOwnError) {
  // Filling the cache first makes the blocked call below stop in the API request instead of the
  // exchange.
  ASSERT_TRUE(client().Zones({}).ok());  // the token is cached
  const std::string orgs = std::string(kAPI) + "/organizations";
  fake_->On("GET", orgs, FakeAnswer::BlockUntilStopped(), 1);
  fake_->ClearLog();
  std::stop_source stop;
  auto call =
      std::async(std::launch::async, [&] { return client().Organizations(stop.get_token()); });
  ASSERT_TRUE(fake_->WaitForRequests(1));
  stop.request_stop();
  auto st = call.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), base::ErrorKind::kCancelled);
  EXPECT_EQ(st.error().message(), "GET " + orgs + ": request cancelled");
  // Together with the missing "token exchange: " prefix this tells a stop during the request from
  // one during the exchange, which is wrapped.
  EXPECT_FALSE(st.error().wrapped());
  EXPECT_EQ(Exchanges(), 0u);  // the cached token served
}

// Bodies are compared as parsed JSON, so spacing and member order do not count here; ClientTest
// checks the exact text. Requests without a body must carry the Authorization header and nothing
// else.
TEST_F(ClientPolicyTest, RequestsAsTheRecordingsHaveThem) {
  using nlohmann::json;
  const struct {
    const char* file;  // the recorded body; null: no body
    std::function<Status(Client&)> call;
  } cases[] = {
      {"request_project_create.json",
       [](Client& c) {
         return StatusOf(
             c.CreateProject({}, "o",
                             {.Name = "nightly-backups",
                              .AvailabilityZoneID = "8d0c5a3e-6f1b-4e27-9a4c-2b7e1d9f0a63",
                              .ImmutableStorage = true,
                              .AutoDeleteAfterRetention = false,
                              .AlertEmail = "ops@example.com",
                              .BillingReference = "CC-4711",
                              .RetentionDays = 30}));
       }},
      {"request_project_update.json",
       [](Client& c) {
         // BillingReference is left unset, and an update sends an unset text as null, so the
         // recording has to contain that null.
         return StatusOf(c.UpdateProject(
             {}, "p", {.Name = "nightly-backups-eu", .AlertEmail = "backup-team@example.com"}));
       }},
      {"request_token_create.json",
       [](Client& c) {
         return StatusOf(c.CreateToken({}, "p",
                                       {.Type = "write",
                                        .OperatingSystem = "Linux",
                                        .UsageCountLimit = 100,
                                        .RateLimitPerMinute = 10,
                                        .RateLimitPerHour = 600}));
       }},
      {nullptr, [](Client& c) { return StatusOf(c.Zones({})); }},
      {nullptr, [](Client& c) { return StatusOf(c.Organizations({})); }},
      {nullptr, [](Client& c) { return StatusOf(c.GetProject({}, "p")); }},
      {nullptr, [](Client& c) { return c.CloseProject({}, "p"); }},
      {nullptr, [](Client& c) { return StatusOf(c.ListTokens({}, "p")); }},
      {nullptr, [](Client& c) { return c.DeleteToken({}, "p", "t"); }},
  };
  for (const auto& tc : cases) {
    fake_->ClearLog();
    Status st = tc.call(client());
    ASSERT_TRUE(st.ok()) << st.error().message();
    const auto api = APIRequests();
    ASSERT_EQ(api.size(), 1u);
    SCOPED_TRACE(api[0].method + " " + api[0].url);
    if (tc.file == nullptr) {
      EXPECT_FALSE(api[0].body.has_value());
      EXPECT_EQ(api[0].headers, (net::Headers{{"Authorization", "Bearer jwt-1"}}));
      continue;
    }
    ASSERT_TRUE(api[0].body.has_value());
    // With exceptions off, a malformed body gives a discarded value instead of throwing out of the
    // test.
    const json sent = json::parse(*api[0].body, nullptr, /*allow_exceptions=*/false);
    const json recorded = twtest::ApiTestdataJson(tc.file);
    ASSERT_FALSE(recorded.is_discarded());
    EXPECT_EQ(sent, recorded) << *api[0].body;
    EXPECT_EQ(api[0].headers, (net::Headers{{"Authorization", "Bearer jwt-1"},
                                            {"Content-Type", "application/json"}}));
  }
  // The exchange: the client-credentials form, fields in order, the key form-escaped.
  client_ = NewClient(kAPI, kTokenURL, "sa-key a&b=c+d%e/f", ClientOptions{.transport = fake_});
  fake_->ClearLog();
  ASSERT_TRUE(client_->Zones({}).ok());
  // The key holds characters with a meaning in a form: the space becomes +, & %26, = %3D, + %2B, %
  // %25 and / %2F. A bare & would end the client_secret field early.
  const auto exchanges = fake_->requests("POST", kTokenURL);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].body,
            "client_id=zckoqntjdm-bex&client_secret=sa-key+a%26b%3Dc%2Bd%25e%2Ff"
            "&grant_type=client_credentials&scope=profile+tidewarden_api");
  EXPECT_EQ(exchanges[0].headers,
            (net::Headers{{"Content-Type", "application/x-www-form-urlencoded"}}));
  // 1 << 20 is 1048576 bytes: the transport is told to read at most 1 MiB of the token endpoint's
  // answer.
  EXPECT_EQ(exchanges[0].max_body_bytes, 1u << 20);
}

}  // namespace
}  // namespace tidewarden::provider::api
