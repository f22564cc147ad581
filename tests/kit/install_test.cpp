// The install step as `make install` runs it, into a private HOME: Terraform then finds the
// provider with no CLI configuration and no network, and the printed alternatives work as printed.
#include <gtest/gtest.h>

#include <regex>

#include "build_config.h"
#include "kit/kit_support.h"
#include "sandbox/emulator.h"

namespace {

using kit::fs::path;

// The block of `text` that starts with the line `first` and ends at the next line "}".
std::string Block(const std::string& text, const std::string& first) {
  // `first` must fill a whole line, with a newline on both sides, so an indented or longer line
  // does not match, nor does one at the very start of `text`.
  size_t start = text.find("\n" + first + "\n");
  if (start == std::string::npos) return "";
  // Only a brace in the first column ends the block; the closing braces of nested blocks are
  // indented and are passed over.
  size_t end = text.find("\n}\n", start + 1);
  if (end == std::string::npos) return "";
  // `start` and `end` are the newlines before the first and the last line. For "x\na {\n}\n" and
  // "a {" they are 1 and 5, so five characters from index 2 give "a {\n}", and the newline is
  // added back.
  return text.substr(start + 1, end + 2 - (start + 1)) + "\n";
}

// Every test gets its own HOME and a fresh install into it, and reads the script's printed output
// from install_.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is set to the temporary directory so that the script writes there and not into the
    // plugin directory of whoever runs the tests.
    install_ = kit::Run(
        {"bash", (kit::SourceDir() / "tools" / "install.sh").string(), kit::BinaryDir().string()},
        home_.path(), {{"HOME", home_.path().string()}});
    // A fatal failure in SetUp makes gtest skip the test body, so no test works on a half-made
    // install.
    ASSERT_EQ(install_.exit_code, 0) << install_.both();
  }

  twtest::TempDir home_{"tw-kit-home"};
  kit::RunResult install_;
};

TEST_F(InstallTest, PutsTheBinaryInTheImpliedMirrorAndPrintsTheBlocks) {
  const std::string version = tidewarden::build::kVersion;
  const std::string host = tidewarden::build::kRegistryHost;
  // Terraform searches this directory by itself, and the layout is fixed: host, namespace, type,
  // version, platform. A wrong part would make it pass over the binary.
  path installed = home_.path() / ".terraform.d/plugins" / host / "tidewarden/tidewarden" /
                   version / "linux_amd64" / ("terraform-provider-tidewarden_v" + version);
  ASSERT_TRUE(kit::fs::exists(installed)) << install_.out;
  EXPECT_EQ(kit::ReadFile(installed), kit::ReadFile(kit::ProviderBinary()));
  EXPECT_NE(kit::fs::status(installed).permissions() & kit::fs::perms::owner_exec,
            kit::fs::perms::none);

  // registry.terraform.io is the host Terraform assumes when a source names none, so the short
  // form is printed for it; any other host must be spelled out.
  const std::string source =
      host == "registry.terraform.io" ? "tidewarden/tidewarden" : host + "/tidewarden/tidewarden";
  // The other tests feed this same block to Terraform, so its exact text is pinned here.
  EXPECT_EQ(Block(install_.out, "terraform {"),
            "terraform {\n  required_providers {\n    tidewarden = {\n      source  = \"" + source +
                "\"\n      version = \"" + version + "\"\n    }\n  }\n}\n");
  // An override names the directory that holds the binary, not the binary itself.
  EXPECT_NE(Block(install_.out, "provider_installation {")
                .find("\"" + host + "/tidewarden/tidewarden\" = \"" +
                      (kit::BinaryDir() / "src").string() + "\""),
            std::string::npos)
      << install_.out;
}

TEST_F(InstallTest, TerraformInitFindsItOfflineAndItServes) {
  TW_SKIP_WITHOUT_TERRAFORM();
  tidewarden::sandbox::Emulator sandbox;
  std::string error;
  ASSERT_TRUE(sandbox.Start(&error)) << error;

  twtest::TempDir work("tw-kit-install");
  kit::WriteFile(work.path() / "main.tf",
                 Block(install_.out, "terraform {") +
                     "provider \"tidewarden\" {\n  api_url   = \"" + sandbox.api_url() +
                     "\"\n  token_url = \"" + sandbox.token_url() +
                     "\"\n}\n\ndata \"tidewarden_zones\" \"all\" {}\n\noutput \"first_zone\" {\n"
                     "  value = data.tidewarden_zones.all.zones[0].name\n}\n");
  // Exactly what a user has after `make install`: no CLI configuration, only the HOME.
  twtest::Terraform terraform(work.path());
  // Overrides would run the provider from the build directory and bypass the installed copy this
  // test is about.
  terraform.NoDevOverrides();
  kit::PrivateHome(terraform, home_.path());
  terraform.Env("TIDEWARDEN_API_KEY", "sandbox-key");

  // The copy takes over the HOME and settings made above, so it has to come after them. Going
  // offline on the copy limits that to init; the apply below runs without it.
  twtest::Terraform offline = terraform;
  kit::Offline(offline);
  twtest::TerraformResult init = offline.Run({"init"});
  ASSERT_EQ(init.exitCode, 0) << init.Output();
  EXPECT_NE(init.out.find("Installing tidewarden/tidewarden v" +
                          std::string(tidewarden::build::kVersion)),
            std::string::npos)
      << init.out;
  // The README tells users to expect this warning after an install from the local mirror.
  EXPECT_NE(init.Output().find("Incomplete lock file information for providers"), std::string::npos)
      << init.Output();
  // The lock file gives the full address with its host, even when the printed source leaves the
  // host out.
  EXPECT_NE(kit::ReadFile(work.path() / ".terraform.lock.hcl")
                .find("provider \"" + std::string(tidewarden::build::kRegistryHost) +
                      "/tidewarden/tidewarden\""),
            std::string::npos);

  twtest::TerraformResult apply = terraform.Run({"apply", "-auto-approve"});
  ASSERT_EQ(apply.exitCode, 0) << apply.Output();
  // The zone name can only come from the emulator, so the installed binary really started and
  // answered.
  EXPECT_NE(apply.out.find("first_zone = \"de01-1\""), std::string::npos) << apply.out;
}

TEST_F(InstallTest, PrintedDevOverridesRunTheBuildWithoutInit) {
  TW_SKIP_WITHOUT_TERRAFORM();
  twtest::TempDir work("tw-kit-devoverrides");
  kit::WriteFile(work.path() / "main.tf",
                 Block(install_.out, "terraform {") + "\ndata \"tidewarden_zones\" \"all\" {}\n");
  twtest::Terraform terraform(work.path());
  kit::PrivateHome(terraform, home_.path());
  // The printed block is used alone as the CLI configuration, so it must be complete as it stands.
  kit::UseCliConfig(terraform, home_.path() / "printed.tfrc",
                    Block(install_.out, "provider_installation {"));
  kit::Offline(terraform);

  twtest::TerraformResult validate = terraform.Run({"validate"});
  EXPECT_EQ(validate.exitCode, 0) << validate.Output();
  // The installed copy is also in this HOME, so a zero exit code alone would not tell which one
  // ran; this warning shows that the override was used.
  EXPECT_NE(validate.Output().find("Provider development overrides are in effect"),
            std::string::npos)
      << validate.Output();
}

}  // namespace
