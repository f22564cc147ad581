// Every file under examples/ applied and destroyed by the real Terraform CLI against the
// emulator, put together the way the README's quick start does.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "build_config.h"
#include "kit/kit_support.h"
#include "sandbox/emulator.h"

namespace {

namespace sb = tidewarden::sandbox;
using kit::fs::path;

constexpr char kExampleProjectID[] = "8d3f6a1c-2b4e-4f7a-9c5d-1e0b7a6f3c28";

path Example(const std::string& relative) { return kit::SourceDir() / "examples" / relative; }

sb::EmulatorOptions WithControl() {
  sb::EmulatorOptions options;
  options.control = true;  // as the README's quick start starts it
  return options;
}

class ExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_SKIP_WITHOUT_TERRAFORM();
    std::string error;
    ASSERT_TRUE(sandbox_.Start(&error)) << error;
    kit::PrivateHome(terraform_, home_.path());
    terraform_.Env("TIDEWARDEN_API_KEY", "sandbox-key");
    // The same override file the README's quick start writes.
    kit::WriteFile(dir_ / "sandbox_override.tf", "provider \"tidewarden\" {\n  api_url   = \"" +
                                                     sandbox_.api_url() + "\"\n  token_url = \"" +
                                                     sandbox_.token_url() + "\"\n}\n");
    Copy("provider/provider.tf", "provider.tf");
  }

  void Copy(const std::string& example, const std::string& as) {
    kit::fs::copy_file(Example(example), dir_ / as, kit::fs::copy_options::overwrite_existing);
  }

  // Runs a command that must succeed without any sign of a fault of ours.
  twtest::TerraformResult MustRun(const std::vector<std::string>& args) {
    twtest::TerraformResult r = terraform_.Run(args);
    EXPECT_EQ(r.exitCode, 0) << "terraform " << args[0] << ":\n" << r.Output();
    EXPECT_FALSE(kit::ShowsProviderFault(r.Output())) << r.Output();
    return r;
  }

  // A plan right after an apply must find nothing to do: the examples are stable.
  void ExpectNoChanges() {
    twtest::TerraformResult r = terraform_.Run({"plan", "-detailed-exitcode"});
    EXPECT_EQ(r.exitCode, 0) << "a plan after apply still has changes:\n" << r.Output();
  }

  // The project an import example names, as if made earlier in the portal.
  void SeedExampleProject() {
    sb::Project p;
    p.id = kExampleProjectID;
    p.name = "nightly-backups";
    p.status = "active";
    p.organization_id = sandbox_.AnyOrganizationId();
    p.availability_zone_id = sandbox_.AnyActiveZoneId();
    p.immutable_storage = true;
    p.retention_days = 30;
    p.created_at = "2024-01-01T00:00:00Z";
    sandbox_.store().PutProject(p);
  }

  sb::Emulator sandbox_{WithControl()};
  twtest::TempDir home_{"tw-kit-home"};
  twtest::TempDir work_{"tw-kit-examples"};
  path dir_ = work_.path();
  twtest::Terraform terraform_{work_.path()};  // runs the build's provider (dev_overrides)
};

TEST_F(ExamplesTest, QuickStartAppliesEveryExampleAndDestroysIt) {
  Copy("data-sources/tidewarden_zones/data-source.tf", "zones.tf");
  Copy("data-sources/tidewarden_organizations/data-source.tf", "organizations.tf");
  Copy("resources/tidewarden_project/resource.tf", "project.tf");
  Copy("resources/tidewarden_project_token/resource.tf", "project_token.tf");

  MustRun({"apply", "-auto-approve"});
  ASSERT_FALSE(HasFailure());
  auto projects = sandbox_.store().Projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].name, "nightly-backups");
  EXPECT_EQ(projects[0].status, "active");
  EXPECT_EQ(projects[0].alert_email, "ops@example.com");
  auto tokens = sandbox_.store().Tokens();
  ASSERT_EQ(tokens.size(), 2u);

  twtest::TerraformResult zones = MustRun({"output", "-json", "active_zone_names"});
  EXPECT_EQ(std::regex_replace(zones.out, std::regex("\\s"), ""), R"(["de01-1","de01-2"])");
  twtest::TerraformResult orgs = MustRun({"output", "-json", "organization_ids"});
  EXPECT_NE(orgs.out.find(sandbox_.AnyOrganizationId()), std::string::npos) << orgs.out;
  // The backup token's secret is in the state and is one the platform issued.
  twtest::TerraformResult secret = MustRun({"output", "-raw", "backup_token"});
  auto token = sandbox_.store().FindTokenBySecret(secret.out);
  ASSERT_TRUE(token.has_value()) << "secret " << secret.out;
  EXPECT_EQ(token->type, "write");
  EXPECT_EQ(token->operating_system, "Linux");
  EXPECT_EQ(token->rate_limit_per_hour, 120);

  ExpectNoChanges();

  MustRun({"destroy", "-auto-approve"});
  EXPECT_EQ(sandbox_.store().FindProject(projects[0].id)->status, "closed");
  EXPECT_TRUE(sandbox_.store().Tokens().empty()) << "tokens are revoked on destroy";
}

TEST_F(ExamplesTest, ImportBlockExampleImportsTheProject) {
  SeedExampleProject();
  Copy("resources/tidewarden_project/resource.tf", "project.tf");
  Copy("resources/tidewarden_project/import-by-string-id.tf", "import.tf");

  // The zone's name comes from the zones list; auto_delete_after_retention and the alert and
  // billing settings the seeded project lacks are taken over in place, as the example says.
  twtest::TerraformResult plan = MustRun({"plan"});
  EXPECT_NE(plan.out.find("(imported from \"" + std::string(kExampleProjectID) + "\")"),
            std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("Plan: 1 to import, 0 to add, 1 to change, 0 to destroy."),
            std::string::npos)
      << plan.out;
  EXPECT_EQ(plan.out.find("must be replaced"), std::string::npos) << plan.out;

  MustRun({"apply", "-auto-approve"});
  ASSERT_EQ(sandbox_.store().Projects().size(), 1u);
  EXPECT_EQ(sandbox_.store().FindProject(kExampleProjectID)->status, "active");
  ExpectNoChanges();
  MustRun({"destroy", "-auto-approve"});
  for (const auto& p : sandbox_.store().Projects()) {
    EXPECT_EQ(p.status, "closed") << p.id;
  }
}

TEST_F(ExamplesTest, ImportCommandExampleImportsTheProject) {
  SeedExampleProject();
  Copy("resources/tidewarden_project/resource.tf", "project.tf");

  // The command exactly as import.sh gives it, with the options automation needs.
  std::string script = kit::ReadFile(Example("resources/tidewarden_project/import.sh"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(script, m, std::regex(R"(\nterraform import (\S+) (\S+)\n)")))
      << script;
  MustRun({"import", m[1].str(), m[2].str()});
  ASSERT_FALSE(HasFailure());

  twtest::TerraformResult show = MustRun({"state", "show", "tidewarden_project.example"});
  EXPECT_NE(show.out.find(kExampleProjectID), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("nightly-backups"), std::string::npos) << show.out;

  MustRun({"destroy", "-auto-approve"});
  EXPECT_EQ(sandbox_.store().FindProject(kExampleProjectID)->status, "closed");
}

TEST_F(ExamplesTest, SandboxReadmeImportsAProjectMadeOutsideTerraform) {
  // The control call exactly as sandbox/README.md's worked example sends it.
  std::string readme = kit::ReadFile(kit::SourceDir() / "sandbox" / "README.md");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      readme, m,
      std::regex(R"(curl -s -X POST http://127\.0\.0\.1:8080/_sandbox/projects -d '([^']*)')")))
      << "sandbox/README.md has no worked import";
  httplib::Client control(sandbox_.base_url());
  auto made = control.Post("/_sandbox/projects", m[1].str(), "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  const std::string id = nlohmann::json::parse(made->body)["project"]["id"];
  EXPECT_EQ(id, kExampleProjectID) << "the README imports the id it chose";

  Copy("data-sources/tidewarden_organizations/data-source.tf", "organizations.tf");
  Copy("resources/tidewarden_project/resource.tf", "project.tf");
  MustRun({"import", "tidewarden_project.example", id});
  // The import adopts the project the README made: nothing is replaced, nothing closed.
  twtest::TerraformResult plan = MustRun({"plan"});
  EXPECT_EQ(plan.out.find("must be replaced"), std::string::npos) << plan.out;
  MustRun({"apply", "-auto-approve"});
  ExpectNoChanges();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(sandbox_.store().Projects().size(), 1u);
  EXPECT_EQ(sandbox_.store().FindProject(id)->status, "active");
  EXPECT_EQ(sandbox_.store().FindProject(id)->name, "nightly-backups");
  MustRun({"destroy", "-auto-approve"});
}

}  // namespace
