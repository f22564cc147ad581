// The real Terraform CLI driving the freshly built provider: through dev_overrides, over
// plaintext when TLS is disabled, attached to a debug-mode server, and installed in the
// implied local mirror.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "build_config.h"
#include "support/plugin_driver.h"
#include "support/process.h"
#include "support/terraform_cli.h"

namespace {

using namespace std::chrono_literals;

const char* kEmptyProviderConfig = R"(terraform {
  required_providers {
    tidewarden = {
      source = "tidewarden/tidewarden"
    }
  }
}

provider "tidewarden" {}
)";

TEST(TerraformTest, ValidateAndPlanWithAnEmptyProviderBlock) {
  TW_SKIP_WITHOUT_TERRAFORM();
  twtest::TempDir dir;
  dir.Write("main.tf", kEmptyProviderConfig);
  twtest::Terraform tf(dir.path());

  twtest::TerraformResult validate = tf.Run({"validate"});
  EXPECT_EQ(validate.exitCode, 0) << validate.Output();
  EXPECT_NE(validate.out.find("The configuration is valid"), std::string::npos)
      << validate.Output();

  twtest::TerraformResult plan = tf.Run({"plan"});
  EXPECT_EQ(plan.exitCode, 0) << plan.Output();
  EXPECT_NE(plan.out.find("No changes."), std::string::npos) << plan.Output();
}

TEST(TerraformTest, PlaintextWhenTerraformDisablesPluginTls) {
  TW_SKIP_WITHOUT_TERRAFORM();
  twtest::TempDir dir;
  dir.Write("main.tf", kEmptyProviderConfig);
  twtest::Terraform tf(dir.path());
  tf.Env("TF_DISABLE_PLUGIN_TLS", "1");
  twtest::TerraformResult plan = tf.Run({"plan"});
  EXPECT_EQ(plan.exitCode, 0) << plan.Output();
}

TEST(TerraformTest, ShutdownLeavesNoProcessForTerraformToKill) {
  TW_SKIP_WITHOUT_TERRAFORM();
  twtest::TempDir dir;
  dir.Write("main.tf", kEmptyProviderConfig);
  twtest::Terraform tf(dir.path());
  std::filesystem::path log = dir.path() / "terraform.log";
  tf.Env("TF_LOG", "DEBUG").Env("TF_LOG_PATH", log.string());
  twtest::TerraformResult plan = tf.Run({"plan"});
  ASSERT_EQ(plan.exitCode, 0) << plan.Output();
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every provider process (one here: with no resources the plan walk prunes the provider)
  // exits by itself with status 0 after Shutdown.
  // What the provider itself wrote (a sanitizer's report, say) is what explains a bad exit.
  std::string ownLines;
  for (size_t at = text.find("provider.terraform-provider-tidewarden"); at != std::string::npos;
       at = text.find("provider.terraform-provider-tidewarden", at + 1)) {
    ownLines += text.substr(at, text.find('\n', at) - at) + "\n";
  }
  size_t exited = 0;
  for (size_t at = text.find("plugin process exited"); at != std::string::npos;
       at = text.find("plugin process exited", at + 1)) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    EXPECT_NE(line.find("terraform-provider-tidewarden"), std::string::npos) << line;
    EXPECT_EQ(line.find("error"), std::string::npos) << line << "\n" << ownLines;
    ++exited;
  }
  EXPECT_GE(exited, 1u) << text;
  EXPECT_EQ(text.find("plugin failed to exit gracefully"), std::string::npos);
}

TEST(TerraformTest, ValidateAgainstADebugModeServer) {
  TW_SKIP_WITHOUT_TERRAFORM();
  twtest::ProcessSpec procSpec;
  procSpec.argv = {twtest::ProviderBinaryPath(), "-debug"};
  procSpec.dropEnvPrefixes = {"TF_", "PLUGIN_"};
  std::string error;
  auto server = twtest::Process::Start(procSpec, &error);
  ASSERT_NE(server, nullptr) << error;
  ASSERT_TRUE(server->WaitForStdout("'\n\n", 10s)) << server->Stderr();
  std::optional<twtest::ReattachInfo> info = twtest::ParseReattachInstructions(server->Stdout());
  ASSERT_TRUE(info.has_value()) << server->Stdout();

  twtest::TempDir dir;
  dir.Write("main.tf", kEmptyProviderConfig);
  twtest::Terraform tf(dir.path());
  // Only the reattached server can serve the provider: no dev_overrides, nothing installed.
  tf.NoDevOverrides().Env("TF_REATTACH_PROVIDERS", info->json);
  twtest::TerraformResult validate = tf.Run({"validate"});
  EXPECT_EQ(validate.exitCode, 0) << validate.Output();
  twtest::TerraformResult plan = tf.Run({"plan"});
  EXPECT_EQ(plan.exitCode, 0) << plan.Output();

  // Terraform never stops an attached server; the developer does.
  EXPECT_FALSE(server->Wait(0ms).has_value());
  ASSERT_TRUE(server->Signal(SIGINT));
  std::optional<twtest::ExitStatus> exit = server->WaitAll(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Exited(0)) << exit->Describe();
}

TEST(TerraformTest, InstallPathWorksWithInit) {
  TW_SKIP_WITHOUT_TERRAFORM();
  twtest::TempDir home("tw-home");
  const std::string version = tidewarden::build::kVersion;
  std::filesystem::path pluginDir = home.path() / ".terraform.d" / "plugins" /
                                    tidewarden::build::kRegistryHost / "tidewarden" / "tidewarden" /
                                    version / "linux_amd64";
  std::filesystem::create_directories(pluginDir);
  std::filesystem::copy_file(twtest::ProviderBinaryPath(),
                             pluginDir / ("terraform-provider-tidewarden_v" + version));

  twtest::TempDir dir;
  dir.Write("main.tf", R"(terraform {
  required_providers {
    tidewarden = {
      source  = "tidewarden/tidewarden"
      version = ")" + version +
                           R"("
    }
  }
}

provider "tidewarden" {}
)");
  twtest::Terraform tf(dir.path());
  tf.NoDevOverrides().Env("HOME", home.path().string());
  twtest::TerraformResult init = tf.Run({"init"});
  ASSERT_EQ(init.exitCode, 0) << init.Output();
  EXPECT_NE(init.out.find("Installed tidewarden/tidewarden v" + version), std::string::npos)
      << init.Output();
  twtest::TerraformResult validate = tf.Run({"validate"});
  EXPECT_EQ(validate.exitCode, 0) << validate.Output();
  twtest::TerraformResult plan = tf.Run({"plan"});
  EXPECT_EQ(plan.exitCode, 0) << plan.Output();
  EXPECT_NE(plan.out.find("No changes."), std::string::npos) << plan.Output();
}

// Per-version expectations rest on this: a version that could not be read would silently count
// as older than every release.
TEST(TerraformTest, CliVersionIsTheOneTheCliReports) {
  TW_SKIP_WITHOUT_TERRAFORM();
  std::optional<twtest::TerraformVersion> version = twtest::TerraformCliVersion();
  ASSERT_TRUE(version.has_value()) << twtest::TerraformPath();
  twtest::TempDir dir;
  twtest::TerraformResult shown = twtest::Terraform(dir.path()).Run({"version"});
  ASSERT_EQ(shown.exitCode, 0) << shown.Output();
  EXPECT_EQ(shown.out.rfind("Terraform v" + version->ToString() + "\n", 0), 0u) << shown.out;

  const auto [major, minor, patch] = *version;
  EXPECT_TRUE(twtest::TerraformAtLeast(major, minor, patch));
  EXPECT_TRUE(twtest::TerraformAtLeast(major, minor));
  EXPECT_TRUE(twtest::TerraformAtLeast(1, 5));  // the oldest CLI we support
  EXPECT_FALSE(twtest::TerraformAtLeast(major, minor, patch + 1));
  EXPECT_FALSE(twtest::TerraformAtLeast(major, minor + 1, 0));
  EXPECT_FALSE(twtest::TerraformAtLeast(major + 1, 0, 0));
}

// A test registered as one that never drives the CLI runs under no particular CLI, so starting
// one fails it loudly rather than letting it pass under whichever CLI is installed.
TEST(TerraformRegistrationTest, DrivingTheCliFromANonCliRegistrationFails) {
  const char* set = std::getenv(twtest::kTerraformCliVariable);
  const std::optional<std::string> before = set ? std::optional<std::string>(set) : std::nullopt;
  ::setenv(twtest::kTerraformCliVariable, "", 1);
  twtest::TempDir dir;
  twtest::Terraform tf(dir.path());
  EXPECT_NONFATAL_FAILURE(tf.Run({"version"}), "CLI_TESTS");
  EXPECT_FATAL_FAILURE(TW_SKIP_WITHOUT_TERRAFORM(), "CLI_TESTS");
  if (before.has_value()) {
    ::setenv(twtest::kTerraformCliVariable, before->c_str(), 1);
  } else {
    ::unsetenv(twtest::kTerraformCliVariable);
  }
}

}  // namespace
