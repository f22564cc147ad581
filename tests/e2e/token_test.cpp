// tidewarden_project_token under the real Terraform CLI: issue with defaults and limits, the
// secret kept sensitive, replacement on change, tokens revoked elsewhere, revoke on destroy,
// failures of the API and of the token exchange.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/scenario.h"

namespace twe2e {
namespace {

using nlohmann::json;

// Spells out the two values that a bare kWriteToken already sends on create (type "write",
// operating_system "Linux"). The resource label stays "w", so planning this against the earlier
// state compares the same token and must find nothing to do.
const char* kWriteTokenSpelledOut = R"(
resource "tidewarden_project_token" "w" {
  project_id = tidewarden_project.p.id
  type = "write"
  operating_system = "Linux"
}
)";

// usage_count_limit = 0 is a set value, not an absent one: the create body must carry the 0 and
// the state must hold 0, where an omitted limit is left out of the body and is null in the state.
const char* kReadToken = R"(
resource "tidewarden_project_token" "r" {
  project_id = tidewarden_project.p.id
  type = "read"
  operating_system = "Windows"
  usage_count_limit = 0
  rate_limit_per_minute = 10
  rate_limit_per_hour = 100
}
)";

// Must match kReadToken in everything but rate_limit_per_hour, so that the removed limit is the
// only possible reason for the replacement.
const char* kReadTokenWithoutHourLimit = R"(
resource "tidewarden_project_token" "r" {
  project_id = tidewarden_project.p.id
  type = "read"
  operating_system = "Windows"
  usage_count_limit = 0
  rate_limit_per_minute = 10
}
)";

// A token of a project that exists before the scenario starts.
const char* kLoneToken = R"(
resource "tidewarden_project_token" "t" {
  project_id = "{project}"
}
)";

// World::Requests takes this as a regular expression over the whole path, so it matches the create
// and list calls but not a single token's path; for a DELETE the callers append "/" and the
// token's id.
std::string Tokens(const std::string& project) { return "/api/v1/projects/" + project + "/tokens"; }

// Terraform creates resources that don't depend on each other concurrently, so the order of their
// POSTs is not fixed; both sides of a comparison go through this. It sorts its own copy.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Checks that a token in state carries the secret the platform hashed for it, that the secret
// is marked sensitive and that the command's output never showed it; keeps its id as {<name>}.
void CheckIssued(World& w, const std::string& name) {
  // `name` is both the resource label in the configuration and the key in vars: "w" checks
  // tidewarden_project_token.w and leaves its id in {w}.
  const std::string address = "tidewarden_project_token." + name;
  json v = w.Values(address);
  // A null here would make the get<std::string>() below throw. The ASSERT leaves only this
  // function, so the calling check carries on; RunScenario ends the scenario afterwards when it
  // sees the fatal failure.
  ASSERT_TRUE(v.is_object()) << address;
  const std::string secret = v["secret"].get<std::string>();
  // An empty string is found at position 0 of any output, so the search at the end would report a
  // leak that never happened.
  ASSERT_FALSE(secret.empty());
  auto token = w.api().store().FindTokenBySecret(secret);
  ASSERT_TRUE(token) << address;
  EXPECT_EQ(v["id"], token->id);
  // In Terraform's JSON, sensitive_values holds true in place of each sensitive attribute. This
  // reads the state that Values has already cached and runs no further command.
  EXPECT_EQ(w.SensitiveValues(address)["secret"], true);
  // output() is what the step's own command printed. The `show -json` run behind Values does print
  // secrets, but its text is never stored there.
  EXPECT_EQ(w.output().find(secret), std::string::npos) << "the secret was shown";
  // Overwrites the id of an earlier token of the same name, so a check that compares old and new
  // must copy the old id before calling this.
  w.vars[name] = token->id;
}

// Creates the project straight in the emulator's store, outside Terraform's state. As a `before`
// hook it runs ahead of the substitution, so the same step's configuration can already use
// {project}.
void NewProject(World& w) { w.vars["project"] = w.api().NewProject("alpha").id; }

// Answers one request only, which lets the following step succeed without removing the fault.
// Refusal(500, "db") sends the body {"error":"db"}, which the provider reports as "HTTP 500 (db)".
// `code` is pasted into the JSON as it is, so it must need no escaping.
tidewarden::sandbox::Fault Refusal(int status, const std::string& code) {
  return tidewarden::sandbox::Fault::WithStatus(status, R"({"error":")" + code + R"("})").Times(1);
}

// The rotation the token page documents: a trigger value the token's lifecycle names.
std::string RotatedToken(const std::string& rotation) {
  // Going from "first" to "second" changes only terraform_data.rotation; the token's own arguments
  // stay the same, so its replacement can come only from replace_triggered_by. {project} is filled
  // in later by World::Sub.
  return R"(
resource "terraform_data" "rotation" {
  input = ")" +
         rotation + R"("
}

resource "tidewarden_project_token" "t" {
  project_id = "{project}"

  lifecycle {
    replace_triggered_by = [terraform_data.rotation]
  }
}
)";
}

// The one token the project lists is a new one, in the state with its secret; the one before it
// ({<before>}) was revoked.
void CheckRotated(World& w, const std::string& before) {
  // Taken before CheckIssued, which puts the new token's id into {t}.
  const std::string old_id = w.vars["t"];
  CheckIssued(w, "t");
  EXPECT_NE(w.vars["t"], old_id);
  auto tokens = w.api().store().Tokens();
  // Fatal, because tokens[0] is read next. A count of 2 would mean that the old token outlived the
  // rotation.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].id, w.vars["t"]);
  // RunScenario clears the request log before each command, so this counts the revocations of this
  // step alone. `before` must be a name that an earlier step stored in vars.
  EXPECT_EQ(w.Requests("DELETE", Tokens(w.vars["project"]) + "/" + w.vars[before]).size(), 1u);
}

// Steps build on the ones before them: a step without a config reuses the last main.tf, and ids
// that one check keeps in vars serve later hooks and checks. Reordering or removing a step can
// therefore break those after it.
std::vector<Scenario> TokenScenarios() {
  return {
      {"rotation",
       {
           {.what = "issue",
            .before = NewProject,
            .config = RotatedToken("first"),
            .command = {"apply", "-auto-approve"},
            .check =
                [](World& w) {
                  CheckIssued(w, "t");
                  // Kept under a second name because the next rotation overwrites {t}, while
                  // CheckRotated still needs this id to find its DELETE.
                  w.vars["first"] = w.vars["t"];
                }},
           {.what = "rotate by hand with -replace",
            .command = {"apply", "-auto-approve", "-replace=tidewarden_project_token.t"},
            .says = {"Resources: 1 added, 0 changed, 1 destroyed."},
            .check =
                [](World& w) {
                  CheckRotated(w, "first");
                  w.vars["second"] = w.vars["t"];
                }},
           {.what = "rotate by changing the trigger",
            .config = RotatedToken("second"),
            .command = {"apply", "-auto-approve"},
            .says = {"will be replaced due to changes in replace_triggered_by"},
            .check = [](World& w) { CheckRotated(w, "second"); }},
       }},
      {"issue_replace_revoke",
       {
           {.what = "a token with defaults and one with limits",
            .config = std::string(kProject) + kWriteToken + kReadToken,
            .command = {"apply", "-auto-approve"},
            .says = {"secret = (sensitive value)", "Resources: 3 added, 0 changed, 0 destroyed."},
            .check =
                [](World& w) {
                  // Terraform itself creates the project in this scenario, so its id is known only
                  // from the state. It has to be stored first, as the request paths below are
                  // built from it.
                  w.vars["project"] = w.Values("tidewarden_project.p")["id"].get<std::string>();
                  // Bodies are compared as exact text, key order included. The write token's body
                  // shows that the defaults are sent and that unset limits are left out instead of
                  // being sent as null.
                  EXPECT_EQ(
                      Sorted(w.Bodies("POST", Tokens(w.vars["project"]))),
                      Sorted(
                          {R"({"operating_system":"Linux","type":"write"})",
                           R"({"operating_system":"Windows","rate_limit_per_hour":100,"rate_limit_per_minute":10,"type":"read","usage_count_limit":0})"}));
                  CheckIssued(w, "w");
                  CheckIssued(w, "r");
                  json v = w.Values("tidewarden_project_token.w");
                  EXPECT_EQ(v["project_id"], w.vars["project"]);
                  EXPECT_EQ(v["type"], "write");
                  EXPECT_EQ(v["operating_system"], "Linux");
                  EXPECT_TRUE(v["usage_count_limit"].is_null());
                  EXPECT_TRUE(v["rate_limit_per_minute"].is_null());
                  EXPECT_TRUE(v["rate_limit_per_hour"].is_null());
                  v = w.Values("tidewarden_project_token.r");
                  EXPECT_EQ(v["usage_count_limit"], 0);
                  EXPECT_EQ(v["rate_limit_per_hour"], 100);
                }},
           {.what = "no changes",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes."}},
           {.what = "the defaults written out change nothing",
            .config = std::string(kProject) + kWriteTokenSpelledOut + kReadToken,
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes."}},
           {.what = "a limit removed replaces the token",
            .config = std::string(kProject) + kWriteToken + kReadTokenWithoutHourLimit,
            .command = {"apply", "-auto-approve"},
            .says = {"tidewarden_project_token.r must be replaced",
                     "- rate_limit_per_hour = 100 -> null # forces replacement",
                     "Resources: 1 added, 0 changed, 1 destroyed."},
            .check =
                [](World& w) {
                  // The id from the first step, copied before CheckIssued replaces it; both the
                  // DELETE and the comparison of ids need it.
                  const std::string old = w.vars["r"];
                  EXPECT_EQ(w.Requests("DELETE", Tokens(w.vars["project"]) + "/" + old).size(), 1u);
                  // Exactly one POST in this step: the read token is issued again without the
                  // hourly limit, and the write token is left alone.
                  EXPECT_EQ(
                      w.Bodies("POST", Tokens(w.vars["project"])),
                      std::vector<std::string>{
                          R"({"operating_system":"Windows","rate_limit_per_minute":10,"type":"read","usage_count_limit":0})"});
                  CheckIssued(w, "r");
                  EXPECT_NE(w.vars["r"], old);
                  EXPECT_TRUE(
                      w.Values("tidewarden_project_token.r")["rate_limit_per_hour"].is_null());
                }},
           {.what = "a token revoked in the portal is planned anew",
            .before = [](World& w) { w.api().store().RevokeToken(w.vars["w"]); },
            .command = {"plan", "-detailed-exitcode"},
            .exit = 2,
            .says = {"tidewarden_project_token.w will be created",
                     "Plan: 1 to add, 0 to change, 0 to destroy."}},
           {.what = "and issued again",
            .command = {"apply", "-auto-approve"},
            .says = {"Resources: 1 added, 0 changed, 0 destroyed."},
            .check =
                [](World& w) {
                  // {w} still holds the id revoked behind Terraform's back, since the plan step
                  // before this one issued nothing.
                  const std::string old = w.vars["w"];
                  CheckIssued(w, "w");
                  EXPECT_NE(w.vars["w"], old);
                }},
           {.what = "destroy revokes, and a token already gone (404) counts as revoked",
            .before = [](World& w) { w.api().store().RevokeToken(w.vars["r"]); },
            .command = {"destroy", "-auto-approve", "-refresh=false"},
            .says = {"Destroy complete! Resources: 3 destroyed."},
            .check =
                [](World& w) {
                  // "r" was revoked in the store just before, yet its DELETE is still expected:
                  // -refresh=false keeps Terraform from noticing beforehand and dropping it from
                  // the state, so the provider has to cope with the 404 itself.
                  for (const char* name : {"w", "r"}) {
                    EXPECT_EQ(
                        w.Requests("DELETE", Tokens(w.vars["project"]) + "/" + w.vars[name]).size(),
                        1u)
                        << name;
                  }
                  EXPECT_TRUE(w.api().store().Tokens().empty());
                  // A destroyed project stays in the store with the status "closed", so it can
                  // still be looked up here.
                  EXPECT_EQ(w.api().store().FindProject(w.vars["project"])->status, "closed");
                }},
       }},

      {"api_failures",
       {
           {.what = "no import",
            .before = NewProject,
            .config = kLoneToken,
            .command = {"import", "tidewarden_project_token.t", "some-token"},
            .exit = 1,
            .says = {"Error: Resource Import Not Implemented"}},
           {.what = "create refused",
            .before = [](World& w) { w.api().AddFault("POST", ".*/tokens", Refusal(500, "db")); },
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Token create failed", "tidewarden API: HTTP 500 (db)"},
            .check =
                [](World& w) {
                  // Values gives null for an address that the state lacks. A refused create must
                  // leave neither a state entry nor a token, so that the next apply starts afresh.
                  EXPECT_TRUE(w.Values("tidewarden_project_token.t").is_null());
                  EXPECT_TRUE(w.api().store().Tokens().empty());
                }},
           {.what = "create",
            .command = {"apply", "-auto-approve"},
            .check = [](World& w) { CheckIssued(w, "t"); }},
           {.what = "refresh fails",
            .before = [](World& w) { w.api().AddFault("GET", ".*/tokens", Refusal(500, "db")); },
            .command = {"plan"},
            .exit = 1,
            .says = {"Error: Token read failed", "tidewarden API: HTTP 500 (db)"}},
           {.what = "revoke refused: the token stays in the state",
            .before = [](World& w) { w.api().AddFault("DELETE", ".*", Refusal(403, "forbidden")); },
            .command = {"destroy", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Token revoke failed", "tidewarden API: HTTP 403 (forbidden)"},
            .check =
                [](World& w) {
                  // If a failed revoke dropped the token from the state, the token would stay
                  // valid with nothing left to revoke it.
                  EXPECT_EQ(w.Values("tidewarden_project_token.t")["id"], w.vars["t"]);
                }},
           {.what = "the project gone (404 on the list): planned anew without an error",
            .before = [](World& w) { w.api().store().RemoveProject(w.vars["project"]); },
            .command = {"plan", "-detailed-exitcode"},
            .exit = 2,
            .says = {"tidewarden_project_token.t will be created"},
            .never = {"Error:"}},
       }},

      {"a_token_with_a_line_break_never_becomes_a_header",
       {
           {.what = "every API call fails before it is sent",
            .before =
                [](World& w) {
                  NewProject(w);
                  // The raw string keeps \r\n as JSON escapes, so the line break becomes real only
                  // when the provider decodes the access token. The exchange itself succeeds with
                  // 200; the failure must come when the Authorization header is built.
                  w.api().AddFault(
                      "POST", "/application/o/token/",
                      tidewarden::sandbox::Fault::WithStatus(
                          200,
                          R"({"access_token":"jwt\r\nX-Injected: yes","expires_in":300,"token_type":"Bearer"})"));
                },
            .config = std::string(kProject) + kLoneToken,
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Zone lookup failed", "Error: Token create failed",
                     R"(invalid header field value for "Authorization")"},
            .never = {"X-Injected"},
            .check =
                [](World& w) {
                  // The log covers this step's command, so any path other than the token exchange
                  // would mean that a request went out with the malformed header.
                  for (const auto& r : w.api().requests()) {
                    EXPECT_EQ(r.path, "/application/o/token/") << "sent: " << r.target;
                    EXPECT_FALSE(r.header("X-Injected").has_value());
                  }
                  EXPECT_TRUE(w.api().store().Tokens().empty());
                }},
       }},

      {"bad_api_key",
       {
           {.what = "every API call fails at the token exchange",
            .before = NewProject,
            .config = std::string(kProject) + kLoneToken,
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Zone lookup failed", R"(availability_zone = "de01-1")",
                     "Error: Token create failed",
                     "token exchange failed: HTTP 401 (revoked key? wrong environment?)"},
            .check =
                [](World& w) {
                  EXPECT_TRUE(w.Requests("POST", "/api/v1/.*").empty());
                  // Shows that the provider did try the exchange; without this, the check above
                  // would also pass if it had sent nothing at all.
                  EXPECT_FALSE(w.Requests("POST", "/application/o/token/").empty());
                }},
       },
       "wrong-key"},
  };
}

class TokenScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(TokenScenarioTest, Run) { RunScenario(GetParam()); }

// TokenScenarios() runs while the tests are being registered, before any emulator exists, so ids
// can appear in it only as {name} or inside hooks. Scenario names become part of the test names
// and must be unique, as in Token/TokenScenarioTest.Run/bad_api_key.
INSTANTIATE_TEST_SUITE_P(Token, TokenScenarioTest, testing::ValuesIn(TokenScenarios()), ScenarioName());

}  // namespace
}  // namespace twe2e
