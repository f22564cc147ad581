// Ctrl-C under the real Terraform CLI: a creation whose request has gone out runs to its answer
// and lands in the state; anything interrupted before that is cancelled and changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "e2e/scenario.h"

namespace twe2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tidewarden::sandbox::Fault;

// Long enough for Terraform to pass the stop on to the provider while the API holds the request.
constexpr auto kSlowAnswer = 3000ms;

// Once the API holds a request of `method` on `path`, interrupts Terraform as Ctrl-C would (the
// provider ignores the signal; Terraform passes it on as its stop request).
std::function<void(World&, twtest::Process&)> InterruptAt(std::string method, std::string path) {
  // Captures method and path by value, because the returned function runs long after InterruptAt
  // has returned. It depends on the emulator logging a request while its delayed answer is still
  // pending; that gap is when the signal has to land.
  return [method, path](World& w, twtest::Process& terraform) {
    // Bounds the wait, so a request that never comes ends in a failed assertion instead of a hung
    // test.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (w.Requests(method, path).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);  // the emulator offers no wake-up for its log
    }
    // The loop also ends at the deadline, so the log is checked again; on failure this returns
    // before any signal is sent.
    ASSERT_FALSE(w.Requests(method, path).empty()) << method << " " << path << " never came";
    // Sent once: Terraform takes a second interrupt as an order to exit at once, without waiting
    // for the provider.
    terraform.Signal(SIGINT);
  };
}

// The two delays set up opposite outcomes. A create held for 3 seconds is expected to finish after
// the stop, while a zone lookup held for 60 seconds is expected to be abandoned with "request
// cancelled". Steps within a scenario build on the state left by the one before.
std::vector<Scenario> InterruptScenarios() {
  return {
      {"interrupted_project_create_lands_in_the_state",
       {
           {.what = "Ctrl-C while the API creates the project",
            .before =
                [](World& w) {
                  // Times(1) spends the delay on this one request, so later steps need not clear
                  // the fault.
                  w.api().AddFault("POST", kProjectsPath, Fault::Delay(kSlowAnswer).Times(1));
                },
            .config = kProject,
            .command = {"apply", "-auto-approve"},
            .during = InterruptAt("POST", kProjectsPath),
            .exit = 1,
            .says = {"Interrupt received", "tidewarden_project.p: Creation complete after"},
            .never = {"request cancelled", "Create failed"},
            .check =
                [](World& w) {
                  // Exactly one request shows the interrupt did not make the provider send the
                  // create again.
                  EXPECT_EQ(w.Requests("POST", kProjectsPath).size(), 1u);
                  json v = w.Values("tidewarden_project.p");
                  ASSERT_TRUE(v.is_object()) << "the project is not in the state";
                  // Guards the index on the next line, and shows that the API holds a single
                  // project to match the state against.
                  ASSERT_EQ(w.api().store().Projects().size(), 1u);
                  EXPECT_EQ(v["id"], w.api().store().Projects()[0].id);
                  w.vars["project"] = v["id"].get<std::string>();
                }},
           {.what = "the next plan knows it: nothing to create",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes."},
            .check = [](World& w) { EXPECT_TRUE(w.Requests("POST", kProjectsPath).empty()); }},
           {.what = "Ctrl-C while the API creates the token",
            .before =
                [](World& w) {
                  // The project already exists from the first step, so the token is the one thing
                  // this apply has to create.
                  w.api().AddFault("POST", kTokensPath, Fault::Delay(kSlowAnswer).Times(1));
                },
            .config = std::string(kProject) + kWriteToken,
            .command = {"apply", "-auto-approve"},
            .during = InterruptAt("POST", kTokensPath),
            .exit = 1,
            .says = {"Interrupt received", "tidewarden_project_token.w: Creation complete after"},
            .never = {"request cancelled", "Token create failed"},
            .check =
                [](World& w) {
                  EXPECT_EQ(w.Requests("POST", kTokensPath).size(), 1u);
                  json v = w.Values("tidewarden_project_token.w");
                  ASSERT_TRUE(v.is_object()) << "the token is not in the state";
                  // Looks the token up by the secret in the state, then compares ids, which shows
                  // that both values belong to the same token. An id alone would not prove the
                  // secret was stored correctly.
                  auto token = w.api().store().FindTokenBySecret(v["secret"].get<std::string>());
                  ASSERT_TRUE(token) << "the state holds another token's secret";
                  EXPECT_EQ(v["id"], token->id);
                  EXPECT_EQ(w.api().store().Tokens().size(), 1u);
                }},
           {.what = "and nothing is left to create",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes."}},
       }},

      {"interrupt_before_the_create_goes_out_cancels_it",
       {
           {.what = "Ctrl-C during the zone lookup",
            .before =
                [](World& w) {
                  // The lookup comes before the create request, so holding it keeps the POST from
                  // going out while the interrupt arrives.
                  w.api().AddFault("GET", "/api/v1/zones", Fault::Delay(60s).Times(1));
                },
            .config = kProject,
            .command = {"apply", "-auto-approve"},
            .during = InterruptAt("GET", "/api/v1/zones"),
            .exit = 1,
            .says = {"Error: Zone lookup failed", "request cancelled"},
            .check =
                [](World& w) {
                  // Checks the three places a project could show up: the request log, Terraform's
                  // state and the API's store.
                  EXPECT_TRUE(w.Requests("POST", kProjectsPath).empty());
                  EXPECT_TRUE(w.Values("tidewarden_project.p").is_null());
                  EXPECT_TRUE(w.api().store().Projects().empty());
                }},
       }},
  };
}

class InterruptScenarioTest : public testing::TestWithParam<Scenario> {};

// RunScenario carries out the steps and their checks; a new case needs just an entry in
// InterruptScenarios.
TEST_P(InterruptScenarioTest, Run) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Interrupt, InterruptScenarioTest, testing::ValuesIn(InterruptScenarios()),
                         ScenarioName());

}  // namespace
}  // namespace twe2e
