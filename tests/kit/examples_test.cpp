// Every file under examples/ applied and destroyed by the real Terraform CLI against the
// emulator, put together the way the README's quick start does, with the quick start's own
// provider.tf and terraform.tfvars; the same files against an API that lists nothing; and a
// misspelt argument in the quick start's provider block, which must fail validation.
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

// A file the README's quick start writes with `cat > NAME <<'EOF'`, as the README gives it.
std::string QuickStartFile(const std::string& name) {
  const std::string readme = kit::ReadFile(kit::SourceDir() / "README.md");
  std::smatch m;
  const std::regex re("\ncat > " + std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") +
                      " <<'EOF'\n([\\s\\S]*?)\nEOF\n");
  if (!std::regex_search(readme, m, re)) {
    ADD_FAILURE() << "README.md's quick start writes no " << name;
    return "";
  }
  return m[1].str() + "\n";
}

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
    WriteQuickStartProvider(sandbox_);
    kit::WriteFile(dir_ / "terraform.tfvars", QuickStartFile("terraform.tfvars"));
  }

  // The README's provider.tf, with the port of the README's sandbox replaced by `api`'s.
  void WriteQuickStartProvider(const sb::Emulator& api) {
    kit::WriteFile(dir_ / "provider.tf",
                   std::regex_replace(QuickStartFile("provider.tf"),
                                      std::regex(R"(http://127\.0\.0\.1:8080)"), api.base_url()));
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

// The data sources answer null, not an empty list, when the API lists nothing: the data-source
// examples then list nothing, and the project example says which organization it cannot find.
TEST_F(ExamplesTest, ExamplesAgainstAnAPIThatListsNothing) {
  sb::EmulatorOptions options = WithControl();
  options.seed = sb::Seed{};
  sb::Emulator empty(options);
  std::string error;
  ASSERT_TRUE(empty.Start(&error)) << error;
  WriteQuickStartProvider(empty);
  Copy("data-sources/tidewarden_zones/data-source.tf", "zones.tf");
  Copy("data-sources/tidewarden_organizations/data-source.tf", "organizations.tf");
  Copy("resources/tidewarden_project/resource.tf", "project.tf");
  Copy("resources/tidewarden_project_token/resource.tf", "project_token.tf");

  twtest::TerraformResult r = terraform_.Run({"apply", "-auto-approve"});
  EXPECT_EQ(r.exitCode, 1) << r.Output();
  EXPECT_FALSE(kit::ShowsProviderFault(r.Output())) << r.Output();
  const std::string output = std::regex_replace(r.Output(), std::regex(R"(\s*\n[│ ]*)"), " ");
  EXPECT_NE(output.find(R"(The API key sees no organization named "Sandbox Org")"),
            std::string::npos)
      << r.Output();
  EXPECT_EQ(output.find("null value"), std::string::npos) << r.Output();
  EXPECT_TRUE(empty.store().Projects().empty());

  kit::fs::remove(dir_ / "project.tf");
  kit::fs::remove(dir_ / "project_token.tf");
  MustRun({"apply", "-auto-approve"});
  twtest::TerraformResult zones = MustRun({"output", "-json", "active_zone_names"});
  EXPECT_EQ(std::regex_replace(zones.out, std::regex("\\s"), ""), "[]");
  twtest::TerraformResult orgs = MustRun({"output", "-json", "organization_ids"});
  EXPECT_EQ(std::regex_replace(orgs.out, std::regex("\\s"), ""), "{}");
}

// Terraform would merge an override file's block leniently, dropping an unknown argument; the
// quick start writes the endpoints into the provider block, where a typo is an error.
TEST_F(ExamplesTest, QuickStartRefusesAMisspeltEndpoint) {
  const std::string readme = kit::ReadFile(kit::SourceDir() / "README.md");
  EXPECT_EQ(readme.find("_override.tf <<"), std::string::npos) << "an override file is back";
  const std::string provider = kit::ReadFile(dir_ / "provider.tf");
  const size_t at = provider.find("  api_url ");
  ASSERT_NE(at, std::string::npos) << provider;
  kit::WriteFile(dir_ / "provider.tf",
                 provider.substr(0, at) + "  api_urll" + provider.substr(at + 9));
  Copy("resources/tidewarden_project/resource.tf", "project.tf");

  twtest::TerraformResult r = terraform_.Run({"validate"});
  EXPECT_EQ(r.exitCode, 1) << r.Output();
  EXPECT_NE(r.Output().find("Unsupported argument"), std::string::npos) << r.Output();
  EXPECT_NE(r.Output().find("api_urll"), std::string::npos) << r.Output();
  EXPECT_TRUE(sandbox_.requests().empty());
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
