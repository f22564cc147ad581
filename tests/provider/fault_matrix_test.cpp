// The fault matrix: every operation of the provider against each way the API or the network can
// fail, run through the resources and data sources as Terraform calls them, against the embedded
// emulator. A row states the diagnostic the user gets (summary and detail pattern), what the
// state holds afterwards, how often the request reached the API, and that the client keeps
// working. What Terraform itself makes of such failures is in tests/e2e/fault_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include "provider/data_source_organizations.h"
#include "provider/data_source_zones.h"
#include "provider/resource_project.h"
#include "provider/resource_project_token.h"
#include "sandbox/emulator.h"

namespace tidewarden::provider {
namespace {

namespace fw = tfplugin::framework;
using sandbox::Fault;
using namespace std::chrono_literals;

constexpr std::size_t kAPIBodyLimit = 4u << 20;

template <class R>
std::shared_ptr<const fw::CompiledSchema> SchemaOf(R&& r) {
  fw::SchemaResponse resp;
  r.Schema({}, resp);
  fw::Diagnostics diags;
  auto schema = std::make_shared<const fw::CompiledSchema>(fw::Compile(resp.schema, diags));
  EXPECT_FALSE(diags.HasError()) << diags.String();
  return schema;
}

// The token resource as Terraform holds it: made by the factory, handed `client` by Configure.
std::unique_ptr<fw::Resource> ConfiguredTokenResource(std::shared_ptr<api::Client> client) {
  std::unique_ptr<fw::Resource> r = NewProjectTokenResource();
  fw::ConfigureResponse resp;
  r->Configure({fw::ProviderData(std::move(client))}, resp);
  return r;
}

std::string RegexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// A loopback port where nothing listens (bound but not listening, so nobody else takes it while
// the row runs): connecting to it is refused.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() { close(fd_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What the state holds after the operation, as Terraform is handed it.
enum class After {
  kNotTracked,  // no resource state involved (data sources, deletes: Terraform keeps the
                // resource exactly when a diagnostic is an error)
  kNothing,     // a create left no state: nothing to track
  kSet,         // a new state
  kPrior,       // the state from before, unchanged
  kRemoved,     // the resource was found gone
};

const char* Name(After a) {
  switch (a) {
    case After::kNotTracked:
      return "not tracked";
    case After::kNothing:
      return "nothing";
    case After::kSet:
      return "set";
    case After::kPrior:
      return "prior kept";
    case After::kRemoved:
      return "removed";
  }
  return "?";
}

struct Outcome {
  fw::Diagnostics diagnostics;
  After after = After::kNotTracked;
};

// One row's world: the emulator, an existing project with a token, and a fresh client.
struct World {
  sandbox::Emulator& api;
  std::shared_ptr<api::Client> client{};
  std::string project{};      // id of an active project
  std::string token{};        // id of one of its tokens
  fw::Value project_state{};  // the project as Terraform holds it
};

struct Operation {
  std::string name;
  std::string summary;                            // of its diagnostic
  std::string method;                             // the request that meets the fault
  std::function<std::string(const World&)> path;  // under the API base (escaped), or the token URL
  bool token_exchange = false;                    // the fault hits the token endpoint instead
  bool reads_body = true;                         // whether a 2xx answer's body is read
  bool answer_has_body = true;                    // false: its answer is a 204
  bool gone_on_404 = false;  // 404 proves absence: a read removes, a delete is done
  After on_success = After::kNotTracked;
  After on_failure = After::kNotTracked;
  After on_404 = After::kNotTracked;  // when gone_on_404
  // The first request and its diagnostic's summary when the API cannot be reached at all.
  std::string first_summary{}, first_method{}, first_path{};
  // A create's: what its detail adds when the answer was lost, so that the object may exist
  // ({ORG} the organization's id, {PID} the project's).
  std::string may_exist{};
  std::function<Outcome(World&)> run;
};

class Operations {
 public:
  Operations()
      : project_schema_(SchemaOf(projectResource())),
        token_schema_(SchemaOf(*NewProjectTokenResource())),
        zones_schema_(SchemaOf(zonesDataSource())),
        orgs_schema_(SchemaOf(organizationsDataSource())) {}

  std::vector<Operation> All() const {
    auto project_path = [](const World& w) { return "/projects/" + w.project; };
    auto tokens_path = [](const World& w) { return "/projects/" + w.project + "/tokens"; };
    return {
        {.name = "token exchange",
         .summary = "Zone list failed",
         .method = "POST",
         .path = [](const World&) { return std::string("/application/o/token/"); },
         .token_exchange = true,
         .run = [this](World& w) { return Zones(w); }},
        {.name = "zones read",
         .summary = "Zone list failed",
         .method = "GET",
         .path = [](const World&) { return std::string("/zones"); },
         .run = [this](World& w) { return Zones(w); }},
        {.name = "organizations read",
         .summary = "Organization list failed",
         .method = "GET",
         .path = [](const World&) { return std::string("/organizations"); },
         .run = [this](World& w) { return Organizations(w); }},
        {.name = "project create",
         .summary = "Create failed",
         .method = "POST",
         .path =
             [](const World& w) {
               return "/organizations/" + w.api.AnyOrganizationId() + "/projects";
             },
         .on_success = After::kSet,
         .on_failure = After::kNothing,
         .first_summary = "Zone lookup failed",  // the zone is looked up first
         .first_method = "GET",
         .first_path = "/zones",
         .may_exist = "\n\nThe project may have been created all the same: [^\n]* look in the "
                      "portal for a project named \"matrix\" in organization {ORG}\\. If it is "
                      "there, adopt it with\n\n  terraform import ADDRESS PROJECT_ID\n\n[^\n]*",
         .run = [this](World& w) { return CreateProject(w); }},
        {.name = "project read",
         .summary = "Read failed",
         .method = "GET",
         .path = project_path,
         .gone_on_404 = true,
         .on_success = After::kPrior,
         .on_failure = After::kPrior,
         .on_404 = After::kRemoved,
         .run = [this](World& w) { return ReadProject(w, w.project_state); }},
        {.name = "project import read",
         .summary = "Read failed",
         .method = "GET",
         .path = project_path,
         .gone_on_404 = true,
         .on_success = After::kSet,
         .on_failure = After::kPrior,
         .on_404 = After::kRemoved,  // Terraform then says the object does not exist
         .run = [this](World& w) { return ReadProject(w, Imported(w.project)); }},
        {.name = "project update",
         .summary = "Update failed",
         .method = "PATCH",
         .path = project_path,
         .on_success = After::kSet,
         .on_failure = After::kPrior,
         .run = [this](World& w) { return UpdateProject(w); }},
        {.name = "project close",
         .summary = "Close failed",
         .method = "POST",
         .path = [](const World& w) { return "/projects/" + w.project + "/close"; },
         .reads_body = false,
         .gone_on_404 = true,
         .run = [this](World& w) { return CloseProject(w); }},
        {.name = "token create",
         .summary = "Token create failed",
         .method = "POST",
         .path = tokens_path,
         .on_success = After::kSet,
         .on_failure = After::kNothing,
         .may_exist = "\n\nA token may have been issued all the same: [^\n]* Project {PID} may now "
                      "have an active token that no Terraform command knows, [^\n]* Revoke it in "
                      "the portal [^\n]*",
         .run = [this](World& w) { return CreateToken(w); }},
        {.name = "token read",
         .summary = "Token read failed",
         .method = "GET",
         .path = tokens_path,
         .gone_on_404 = true,
         .on_success = After::kPrior,
         .on_failure = After::kPrior,
         .on_404 = After::kRemoved,
         .run = [this](World& w) { return ReadToken(w); }},
        {.name = "token revoke",
         .summary = "Token revoke failed",
         .method = "DELETE",
         .path = [](const World& w) { return "/projects/" + w.project + "/tokens/" + w.token; },
         .reads_body = false,
         .answer_has_body = false,
         .gone_on_404 = true,
         .run = [this](World& w) { return RevokeToken(w); }},
    };
  }

  // The project as Terraform holds it after a read through a healthy client.
  fw::Value ProjectState(std::shared_ptr<api::Client> client, const std::string& id) const {
    projectResource r;
    r.client = std::move(client);
    fw::ReadResponse resp{.state = fw::Data(project_schema_, Imported(id))};
    r.Read({}, {.state = fw::Data(project_schema_, Imported(id))}, resp);
    EXPECT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
    return resp.state.Raw();
  }

 private:
  fw::Value Imported(const std::string& id) const {
    return projectModel::Fields().Write(projectModel{.ID = fw::StringKnown(id)});
  }
  static After Compare(const fw::Data& state, const fw::Value& prior) {
    if (state.IsNull()) return After::kRemoved;
    return state.Raw() == prior ? After::kPrior : After::kSet;
  }

  Outcome Zones(World& w) const {
    zonesDataSource ds;
    ds.client = w.client;
    fw::DataSourceReadResponse resp{.state = fw::Data(zones_schema_, fw::Value::Null())};
    ds.Read({}, {}, resp);
    return {resp.diagnostics, After::kNotTracked};
  }
  Outcome Organizations(World& w) const {
    organizationsDataSource ds;
    ds.client = w.client;
    fw::DataSourceReadResponse resp{.state = fw::Data(orgs_schema_, fw::Value::Null())};
    ds.Read({}, {}, resp);
    return {resp.diagnostics, After::kNotTracked};
  }
  Outcome CreateProject(World& w) const {
    projectResource r;
    r.client = w.client;
    const fw::Value plan = projectModel::Fields().Write(
        projectModel{.ID = fw::StringUnknown(),
                     .OrganizationID = fw::StringKnown(w.api.AnyOrganizationId()),
                     .Name = fw::StringKnown("matrix"),
                     .AvailabilityZone = fw::StringKnown("de01-1"),
                     .ImmutableStorage = fw::BoolKnown(false),
                     .RetentionDays = fw::Int64Unknown(),
                     .AutoDeleteAfterRetention = fw::BoolKnown(true),
                     .Status = fw::StringUnknown()});
    fw::CreateResponse resp{.state = fw::Data(project_schema_, fw::Value::Null())};
    r.Create({},
             {.config = fw::Data(project_schema_, plan), .plan = fw::Data(project_schema_, plan)},
             resp);
    return {resp.diagnostics, resp.state.IsNull() ? After::kNothing : After::kSet};
  }
  Outcome ReadProject(World& w, const fw::Value& prior) const {
    projectResource r;
    r.client = w.client;
    fw::ReadResponse resp{.state = fw::Data(project_schema_, prior)};
    r.Read({}, {.state = fw::Data(project_schema_, prior)}, resp);
    return {resp.diagnostics, Compare(resp.state, prior)};
  }
  Outcome UpdateProject(World& w) const {
    projectResource r;
    r.client = w.client;
    projectModel plan;
    EXPECT_FALSE(fw::Data(project_schema_, w.project_state).Get(plan).HasError());
    plan.Name = fw::StringKnown("renamed");
    const fw::Value planned = projectModel::Fields().Write(plan);
    fw::UpdateResponse resp{.state = fw::Data(project_schema_, w.project_state)};
    r.Update({},
             {.config = fw::Data(project_schema_, planned),
              .plan = fw::Data(project_schema_, planned),
              .state = fw::Data(project_schema_, w.project_state)},
             resp);
    return {resp.diagnostics, Compare(resp.state, w.project_state)};
  }
  Outcome CloseProject(World& w) const {
    projectResource r;
    r.client = w.client;
    fw::DeleteResponse resp{.state = fw::Data(project_schema_, w.project_state)};
    r.Delete({}, {.state = fw::Data(project_schema_, w.project_state)}, resp);
    return {resp.diagnostics, After::kNotTracked};
  }
  projectTokenModel TokenPlan(const World& w) const {
    return {.ID = fw::StringUnknown(),
            .ProjectID = fw::StringKnown(w.project),
            .Type = fw::StringKnown("write"),
            .OperatingSystem = fw::StringKnown("Linux"),
            .Secret = fw::StringUnknown()};
  }
  fw::Value TokenState(const World& w) const {
    projectTokenModel m = TokenPlan(w);
    m.ID = fw::StringKnown(w.token);
    m.Secret = fw::StringKnown("secret-from-the-create");
    return projectTokenModel::Fields().Write(m);
  }
  Outcome CreateToken(World& w) const {
    std::unique_ptr<fw::Resource> r = ConfiguredTokenResource(w.client);
    const fw::Value plan = projectTokenModel::Fields().Write(TokenPlan(w));
    fw::CreateResponse resp{.state = fw::Data(token_schema_, fw::Value::Null())};
    r->Create({}, {.config = fw::Data(token_schema_, plan), .plan = fw::Data(token_schema_, plan)},
              resp);
    return {resp.diagnostics, resp.state.IsNull() ? After::kNothing : After::kSet};
  }
  Outcome ReadToken(World& w) const {
    std::unique_ptr<fw::Resource> r = ConfiguredTokenResource(w.client);
    const fw::Value prior = TokenState(w);
    fw::ReadResponse resp{.state = fw::Data(token_schema_, prior)};
    r->Read({}, {.state = fw::Data(token_schema_, prior)}, resp);
    return {resp.diagnostics, Compare(resp.state, prior)};
  }
  Outcome RevokeToken(World& w) const {
    std::unique_ptr<fw::Resource> r = ConfiguredTokenResource(w.client);
    const fw::Value prior = TokenState(w);
    fw::DeleteResponse resp{.state = fw::Data(token_schema_, prior)};
    r->Delete({}, {.state = fw::Data(token_schema_, prior)}, resp);
    return {resp.diagnostics, After::kNotTracked};
  }

  std::shared_ptr<const fw::CompiledSchema> project_schema_, token_schema_, zones_schema_,
      orgs_schema_;
};

// One way to fail. Detail patterns are ECMAScript regular expressions over the whole detail, with
// {M} for the request's method, {URL} for its URL and {P} for its path under the API base.
struct FaultRow {
  std::string name;                // a test name
  std::function<Fault()> fault{};  // at the operation's request; empty: the server is unreachable
  std::string fault_method{};      // "": the operation's method
  bool carried_out = false;        // whether the API still carries the request out
  bool answer_lost = false;        // the client cannot tell whether it was carried out
  bool cuts_the_body = false;      // the fault lies within the answer's body
  // The detail when the answer's body is read, when it is not (close, revoke), and when the
  // token exchange meets the fault; "" means the operation succeeds.
  std::string read{}, unread{}, token{};
  std::chrono::milliseconds timeout = 5s;
};

// Test parameters print as their name.
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

std::string Refusal(int status, const std::string& code) {
  return "tidewarden API: HTTP " + std::to_string(status) + " \\(" + code + "\\)";
}
std::string TokenRefusal(int status) {
  return "token exchange failed: HTTP " + std::to_string(status) +
         " \\(revoked key\\? wrong environment\\?\\)";
}

FaultRow StatusRow(int status, const std::string& code) {
  return {.name = "status_" + std::to_string(status),
          .fault = [=] { return Fault::WithStatus(status, R"({"error":")" + code + R"("})"); },
          .read = Refusal(status, code),
          .unread = Refusal(status, code),
          .token = TokenRefusal(status)};
}

std::vector<FaultRow> Rows() {
  const std::string eof = "decode {M} {P}: unexpected end of JSON input";
  const std::string unexpected = "token exchange: unexpected response";
  return {
      StatusRow(400, "invalid_request"),
      StatusRow(401, "unauthorized"),
      StatusRow(403, "forbidden"),
      StatusRow(404, "not_found"),
      StatusRow(409, "conflict"),
      StatusRow(429, "rate_limited"),
      StatusRow(500, "internal"),
      StatusRow(503, "maintenance"),
      {.name = "connection_refused",
       .read = "{M} {URL}: .+",
       .unread = "{M} {URL}: .+",
       .token = "token exchange: POST {URL}: .+"},
      // Carried out, then the connection is reset before any answer.
      {.name = "reset_before_the_answer",
       .fault = [] { return Fault::DropAnswer(); },
       .carried_out = true,
       .answer_lost = true,
       .read = "{M} {URL}: .+",
       .unread = "{M} {URL}: .+",
       .token = "token exchange: POST {URL}: .+"},
      // A body cut short is no answer, whether the operation reads it or not.
      {.name = "reset_in_the_body",
       .fault = [] { return Fault::Reset(10); },
       .carried_out = true,
       .answer_lost = true,
       .cuts_the_body = true,
       .read = "{M} {URL}: read: connection reset by peer",
       .unread = "{M} {URL}: read: connection reset by peer",
       .token = "token exchange: POST {URL}: read: connection reset by peer"},
      {.name = "body_shorter_than_its_length",
       .fault = [] { return Fault::Truncate(10); },
       .carried_out = true,
       .answer_lost = true,
       .cuts_the_body = true,
       .read = "{M} {URL}: unexpected EOF",
       .unread = "{M} {URL}: unexpected EOF",
       .token = "token exchange: POST {URL}: unexpected EOF"},
      {.name = "invalid_json",
       .fault = [] { return Fault::WithStatus(200, "{not json"); },
       .answer_lost = true,
       .read = "decode {M} {P}: invalid character 'n' looking for beginning of object key string",
       .token = unexpected},
      // Valid JSON when read whole; the cap (4 MiB, 1 MiB for tokens) cuts it.
      {.name = "answer_over_the_cap",
       .fault = [] { return Fault::Pad(kAPIBodyLimit + 1); },
       .carried_out = true,
       .answer_lost = true,
       .read = eof,
       .token = unexpected},
      // One byte per millisecond: slow, but done long before the time-out.
      {.name = "body_trickled_inside_the_time_out",
       .fault = [] { return Fault::Trickle(1ms); },
       .carried_out = true,
       .timeout = 10s},
      {.name = "hang_past_the_time_out",
       .fault = [] { return Fault::Hang(); },
       .answer_lost = true,
       .read = "{M} {URL}: time-out of 300 ms exceeded while awaiting headers",
       .unread = "{M} {URL}: time-out of 300 ms exceeded while awaiting headers",
       .token = "token exchange: POST {URL}: time-out of 300 ms exceeded while awaiting headers",
       .timeout = 300ms},
      // A 302 back to itself: a POST follows as GET, so every method loops.
      {.name = "redirect_loop",
       .fault = [] { return Fault::Redirect(302); },
       .fault_method = "*",
       .answer_lost = true,
       .read = "{M} {URL}: stopped after 10 redirects",
       .unread = "{M} {URL}: stopped after 10 redirects",
       .token = "token exchange: POST {URL}: stopped after 10 redirects"},
  };
}

class FaultMatrixTest : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(api_.Start(&error)) << error;
    healthy_ = api::NewClient(api_.api_url(), api_.token_url(), "sandbox-key",
                              api::ClientOptions{.env = NoEnvironment});
  }
  void TearDown() override { api_.Stop(); }

  // No proxy and no SSL_CERT_DIR, whatever the process has: the emulator serves plain http on
  // loopback, and the matrix makes a client per row and operation.
  static std::optional<std::string> NoEnvironment(const char*) { return std::nullopt; }
  sandbox::Emulator api_;
  std::shared_ptr<api::Client> healthy_;
  Operations operations_;
};

TEST_P(FaultMatrixTest, EveryOperation) {
  const FaultRow& row = GetParam();
  for (const Operation& op : operations_.All()) {
    SCOPED_TRACE(op.name);
    api_.ClearFaults();
    World w{.api = api_};
    w.project = api_.NewProject("existing").id;
    w.token = api_.store().CreateToken(w.project, {"write", "Linux", {}, {}, {}}).value().id;
    w.project_state = operations_.ProjectState(healthy_, w.project);
    const std::size_t projects_before = api_.store().Projects().size();
    const std::size_t tokens_before = api_.store().Tokens().size();

    // Where the failing request goes, and which request and summary meet the fault.
    ClosedPort closed;
    const bool unreachable = !row.fault;
    std::string api_url = api_.api_url(), token_url = api_.token_url();
    if (unreachable && op.token_exchange) token_url = closed.base_url() + "/application/o/token/";
    if (unreachable && !op.token_exchange) api_url = closed.base_url() + "/api/v1";
    w.client = api::NewClient(api_url, token_url, "sandbox-key",
                              api::ClientOptions{.timeout = row.timeout, .env = NoEnvironment});
    const std::string path = op.path(w);
    const std::string server_path = op.token_exchange ? path : "/api/v1" + path;
    std::string method = op.method, summary = op.summary, failing_path = path;
    if (unreachable && !op.first_method.empty()) {
      method = op.first_method;
      summary = op.first_summary;
      failing_path = op.first_path;
    }
    const std::string url = op.token_exchange ? token_url : api_url + failing_path;
    if (row.fault) {
      api_.AddFault(row.fault_method.empty() ? op.method : row.fault_method,
                    sandbox::Emulator::LiteralPath(server_path), row.fault());
    }
    api_.ClearRequests();

    const Outcome out = op.run(w);
    api_.server().ReleaseHangs();

    // What the user is told.
    std::string detail = op.token_exchange ? row.token : op.reads_body ? row.read : row.unread;
    After after = detail.empty() ? op.on_success : op.on_failure;
    if (row.name == "status_404" && op.gone_on_404 && !op.token_exchange) {
      detail.clear();
      after = op.on_404;
    }
    if (row.answer_lost && !detail.empty() && !op.may_exist.empty()) detail += op.may_exist;
    if (row.cuts_the_body && !op.answer_has_body && !op.token_exchange) {
      detail.clear();  // there is nothing to cut
      after = op.on_success;
    }
    if (detail.empty()) {
      EXPECT_FALSE(out.diagnostics.HasError()) << out.diagnostics.String();
    } else {
      ASSERT_EQ(out.diagnostics.size(), 1u) << out.diagnostics.String();
      EXPECT_EQ(out.diagnostics[0].summary, summary);
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"{M}", method},
                                        {"{URL}", url},
                                        {"{P}", path},
                                        {"{ORG}", api_.AnyOrganizationId()},
                                        {"{PID}", w.project}}) {
        for (std::size_t at; (at = detail.find(name)) != std::string::npos;) {
          detail.replace(at, name.size(), RegexEscape(value));
        }
      }
      EXPECT_TRUE(std::regex_match(out.diagnostics[0].detail, std::regex(detail)))
          << out.diagnostics[0].detail << "\n  does not match\n"
          << detail;
    }
    // What the state holds.
    EXPECT_EQ(Name(out.after), std::string(Name(after)));

    // How often the request reached the API: nothing repeats it, and a POST or PATCH that may
    // have been carried out is never sent again.
    const std::size_t sent = api_.requests(op.method, server_path).size();
    if (unreachable) {
      EXPECT_EQ(sent, 0u);
    } else if (row.name == "redirect_loop" && op.method == "GET") {
      EXPECT_EQ(sent, 11u);  // the request and the 10 redirects followed
    } else if (row.name == "reset_before_the_answer" && op.method != "POST" &&
               op.method != "PATCH") {
      EXPECT_GE(sent, 1u);
      EXPECT_LE(sent, 2u);  // once more on a fresh connection at most
    } else {
      EXPECT_EQ(sent, 1u);
    }
    // A create carried out makes exactly one object, even when its answer was lost (which
    // leaves it untracked: the diagnostic is all the user has).
    const std::size_t created = row.carried_out ? 1 : 0;
    if (op.name == "project create") {
      EXPECT_EQ(api_.store().Projects().size(), projects_before + created);
    }
    if (op.name == "token create") {
      EXPECT_EQ(api_.store().Tokens().size(), tokens_before + created);
    }

    // The client goes on working once the API is back.
    api_.ClearFaults();
    if (!unreachable) {
      Result<std::vector<api::Zone>> zones = w.client->Zones({});
      EXPECT_TRUE(zones.ok()) << zones.error().message();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tidewarden::provider
