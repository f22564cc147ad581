// Failures of the API under the real Terraform CLI, where what Terraform keeps in its state is
// the point: an answer lost after the API carried a create out, a project created before a later
// failure, a close that fails. Every diagnostic of every operation against every fault is in
// tests/provider/fault_matrix_test.cpp; these few runs show what the state makes of them.
#include <gtest/gtest.h>

#include "e2e/scenario.h"

namespace twe2e {
namespace {

using tidewarden::sandbox::Fault;

const std::string kLost = "connection lost before any answer; not sent again";

std::vector<Scenario> FaultScenarios() {
  return {
      {"project_create_answer_lost",
       {
           {.what = "the API creates the project, then the connection drops before the answer",
            .before =
                [](World& w) { w.api().AddFault("POST", kProjectsPath, Fault::DropAnswer()); },
            .config = kProject,
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Create failed", kLost,
                     "The project may have been created all the same",
                     "look in the portal for a project named \"alpha\" in organization {org}",
                     "terraform import ADDRESS PROJECT_ID",
                     "otherwise the next apply creates a second project"},
            .never = {"Apply complete!"},
            .check =
                [](World& w) {
                  EXPECT_EQ(w.Requests("POST", kProjectsPath).size(), 1u);
                  // One project, untracked: the diagnostic is what tells the user.
                  EXPECT_EQ(w.api().store().Projects().size(), 1u);
                  EXPECT_TRUE(w.Values("tidewarden_project.p").is_null());
                }},
           {.what = "once the API answers again, the next apply creates it",
            .before = [](World& w) { w.api().ClearFaults(); },
            .command = {"apply", "-auto-approve"},
            .says = {"Apply complete! Resources: 1 added, 0 changed, 0 destroyed."},
            .check =
                [](World& w) {
                  EXPECT_EQ(w.Requests("POST", kProjectsPath).size(), 1u);
                  EXPECT_TRUE(w.Values("tidewarden_project.p").is_object());
                }},
       }},

      {"token_create_answer_lost_then_close_fails",
       {
           {.what = "the project is created, the token's answer is lost",
            .before = [](World& w) { w.api().AddFault("POST", kTokensPath, Fault::DropAnswer()); },
            .config = std::string(kProject) + kWriteToken,
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Token create failed", kLost,
                     "may now have an active token that no Terraform command knows",
                     "Revoke it in the portal"},
            .check =
                [](World& w) {
                  EXPECT_EQ(w.Requests("POST", kTokensPath).size(), 1u);
                  EXPECT_EQ(w.api().store().Tokens().size(), 1u);
                  // The project created before the failure stays in the state; the token
                  // never entered it.
                  EXPECT_TRUE(w.Values("tidewarden_project.p").is_object());
                  EXPECT_TRUE(w.Values("tidewarden_project_token.w").is_null());
                }},
           {.what = "a close reset before its answer keeps the project in the state",
            .before =
                [](World& w) {
                  w.api().ClearFaults();
                  w.api().AddFault("POST", "/api/v1/projects/[^/]*/close", Fault::Reset());
                },
            .command = {"destroy", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Close failed"},
            .check =
                [](World& w) {
                  EXPECT_EQ(w.Requests("POST", "/api/v1/projects/[^/]*/close").size(), 1u);
                  EXPECT_TRUE(w.Values("tidewarden_project.p").is_object());
                }},
           {.what = "and the next destroy closes it",
            .before = [](World& w) { w.api().ClearFaults(); },
            .command = {"destroy", "-auto-approve"},
            .says = {"Destroy complete! Resources: 1 destroyed."},
            .check =
                [](World& w) {
                  EXPECT_TRUE(w.Values("tidewarden_project.p").is_null());
                  EXPECT_EQ(w.api().store().Projects()[0].status, "closed");
                }},
       }},
  };
}

class FaultScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(FaultScenarioTest, Run) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fault, FaultScenarioTest, testing::ValuesIn(FaultScenarios()), ScenarioName());

}  // namespace
}  // namespace twe2e
