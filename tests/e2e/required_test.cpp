// The required rule under the real Terraform CLI: Terraform itself accepts a Required argument
// written as `null`, so the provider must refuse it at validation, before any plan or apply can
// send an empty value to the API. A value not known until apply is not null and passes.
#include <gtest/gtest.h>

#include "e2e/scenario.h"

namespace twe2e {
namespace {

using nlohmann::json;

// One required attribute set to null, with a configuration in which nothing else is wrong, so that
// the refusal can only come from that null.
struct NullCase {
  std::string name;       // scenario name
  std::string attribute;  // the attribute set to null
  std::string config;
};

// The arguments go in as raw Terraform expressions, so the caller supplies the quotes: "\"alpha\""
// gives name = "alpha", while "null" gives the bare keyword. A quoted null would be an ordinary
// string and would pass the rule.
std::string Project(const std::string& organization, const std::string& name,
                    const std::string& zone) {
  return "resource \"tidewarden_project\" \"p\" {\n  organization_id = " + organization +
         "\n  name = " + name + "\n  availability_zone = " + zone + "\n}\n";
}

// Covers the three required attributes of a project and the one of a token. A new required
// attribute needs its own entry here.
std::vector<NullCase> NullCases() {
  return {
      {"project_organization_id_null", "organization_id",
       Project("null", "\"alpha\"", "\"de01-1\"")},
      {"project_name_null", "name", Project("\"{org}\"", "null", "\"de01-1\"")},
      {"project_availability_zone_null", "availability_zone",
       Project("\"{org}\"", "\"alpha\"", "null")},
      {"token_project_id_null", "project_id",
       "resource \"tidewarden_project_token\" \"t\" {\n  project_id = null\n}\n"},
  };
}

// validate, plan and apply all stop at the rule, and the API hears nothing.
std::vector<Scenario> RequiredScenarios() {
  std::vector<Scenario> out;
  for (const NullCase& c : NullCases()) {
    // Taken from the case, so the message must name the right attribute: project_name_null expects
    // "for the name attribute".
    const std::vector<std::string> says = {
        "Error: Missing Configuration for Required Attribute",
        "Must set a configuration value for the " + c.attribute +
            " attribute as the provider has marked it as required."};
    // Not even a read may go out, so the rule has to act before the zone lookup. The store is
    // checked for projects and tokens alike, since the cases cover both resources.
    auto nothingSent = [](World& w) {
      EXPECT_TRUE(w.api().requests().empty());
      EXPECT_TRUE(w.api().store().Projects().empty());
      EXPECT_TRUE(w.api().store().Tokens().empty());
    };
    Scenario s{c.name, {}};
    // Each command meets the same configuration on its own, because plan and apply validate again
    // and do not depend on an earlier validate.
    for (const char* command : {"validate", "plan", "apply"}) {
      std::vector<std::string> args = {command};
      // Only apply asks for approval, and validate does not know this flag.
      if (args[0] == "apply") args.push_back("-auto-approve");
      s.steps.push_back({.what = std::string(command) + " refuses the null",
                         .config = c.config,
                         .command = args,
                         .exit = 1,
                         .says = says,
                         .check = nothingSent});
    }
    out.push_back(std::move(s));
  }

  // The opposite case: q and t refer to p, whose id exists only once p is created. A rule that
  // took unknown for null would refuse them at validate or plan. The plan counts three resources:
  // p, q and t.
  out.push_back({"unknown_required_values_pass",
                 {
                     {.what = "validate with values known only after apply",
                      .config = Project("\"{org}\"", "\"alpha\"", "\"de01-1\"") + R"(
resource "tidewarden_project" "q" {
  organization_id = tidewarden_project.p.organization_id
  name = "copy-of-${tidewarden_project.p.id}"
  availability_zone = tidewarden_project.p.availability_zone
}

resource "tidewarden_project_token" "t" {
  project_id = tidewarden_project.p.id
}
)",
                      .command = {"validate"},
                      .says = {"Success! The configuration is valid"}},
                     {.what = "plan",
                      .command = {"plan"},
                      .says = {"Plan: 3 to add, 0 to change, 0 to destroy."},
                      .never = {"Missing Configuration for Required Attribute"}},
                     {.what = "apply",
                      .command = {"apply", "-auto-approve"},
                      .says = {"Apply complete! Resources: 3 added, 0 changed, 0 destroyed."},
                      .check =
                          [](World& w) {
                            // The id can be read only after the apply. It is the value that was
                            // unknown while the rule was checked.
                            const std::string p =
                                w.Values("tidewarden_project.p")["id"].get<std::string>();
                            // Shows that the unknown values were filled in with the real id: for
                            // an id X the name must be "copy-of-X", and the token must belong to
                            // X.
                            EXPECT_EQ(w.Values("tidewarden_project.q")["name"], "copy-of-" + p);
                            EXPECT_EQ(w.Values("tidewarden_project_token.t")["project_id"], p);
                          }},
                 }});
  return out;
}

class RequiredScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(RequiredScenarioTest, Run) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Required, RequiredScenarioTest, testing::ValuesIn(RequiredScenarios()),
                         ScenarioName());

}  // namespace
}  // namespace twe2e
