// Runs the real Terraform CLI against the freshly built provider, hermetically: a working
// directory of the test's own, a CLI configuration whose dev_overrides point at the build, no
// inherited TF_* settings, no update checks, no prompts, no colours.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <compare>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace twtest {

// Where the Terraform CLI is installed; the CLI of a run that names none.
inline constexpr const char* kDefaultTerraformPath = "/usr/local/bin/terraform";

// The environment variable that picks the CLI for one run of a test program. CTest registers
// every CLI-driven test once per CLI found, each with its own value; set but empty, it marks a
// registration of tests that must not drive the CLI at all.
inline constexpr const char* kTerraformCliVariable = "TW_TERRAFORM_CLI";

// The CLI this process drives: $TW_TERRAFORM_CLI when set, otherwise kDefaultTerraformPath.
// Empty when the registration forbids driving one.
std::string TerraformPath();

// True when that CLI exists and is executable.
bool TerraformAvailable();

// A test that drives the CLI starts with this: it fails a test registered as one that never
// drives the CLI (so it would not run under every CLI), and skips the test (reported SKIPPED,
// never failed) when the CLI is missing.
#define TW_SKIP_WITHOUT_TERRAFORM()                                               \
  do {                                                                            \
    if (::twtest::TerraformPath().empty()) {                                      \
      FAIL() << ::twtest::NotRegisteredForTerraform();                            \
    }                                                                             \
    if (!::twtest::TerraformAvailable()) {                                        \
      GTEST_SKIP() << "Terraform CLI not found at " << ::twtest::TerraformPath(); \
    }                                                                             \
  } while (0)

// The failure message of a test that drives the CLI from a registration that forbids it.
std::string NotRegisteredForTerraform();

// A CLI version such as 1.5.7; compares component by component.
struct TerraformVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const TerraformVersion&) const = default;
  std::string ToString() const;
};

// The version of TerraformPath(), read once per process from `terraform version -json`;
// nullopt when the CLI is missing or does not say. Thread-safe.
std::optional<TerraformVersion> TerraformCliVersion();

// True when the CLI is at least major.minor.patch. For expectations that legitimately differ
// between the CLIs (wording, JSON output, features of newer releases); false when the version
// cannot be read.
bool TerraformAtLeast(int major, int minor, int patch = 0);

// A fresh directory under the system's temporary directory, removed with its contents on
// destruction. Not copyable.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` (creating parent directories) and returns the full path.
  std::filesystem::path Write(const std::filesystem::path& relative,
                              const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// What one CLI run produced.
struct TerraformResult {
  int exitCode = -1;  // -1 when killed (time-out or signal)
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string Output() const { return out + err; }  // for failure messages
};

// The address under which Terraform looks up this provider (<registry host>/tidewarden/tidewarden).
std::string ProviderSource();

// One configuration of the CLI for one working directory. Usage:
//   Terraform tf(dir.path());
//   TerraformResult r = tf.Run({"plan"});
// Every run gets -no-color (and -input=false where the command takes it), TF_INPUT=0,
// TF_IN_AUTOMATION=1 and CHECKPOINT_DISABLE=1. Not thread-safe; runs are sequential.
class Terraform {
 public:
  // By default the CLI configuration overrides ProviderSource() with the build's executable
  // ($TW_BINARY_DIR/src), so no `terraform init` is needed; $TW_PROVIDER_DIR, when set, names
  // another folder (make release-test: a wrapper that runs the arm64 executable under qemu).
  explicit Terraform(std::filesystem::path workDir);

  // Adds another dev override: provider `source` loaded from the executable in `dir`.
  Terraform& DevOverride(const std::string& source, const std::filesystem::path& dir);
  // No dev overrides at all: providers come from the implied local mirrors (under HOME).
  Terraform& NoDevOverrides();
  // Sets (or with nullopt removes) an environment variable for the CLI and the providers it
  // starts, e.g. TF_LOG, TF_REATTACH_PROVIDERS, HOME or the provider's own settings.
  Terraform& Env(const std::string& name, std::optional<std::string> value);

  // Runs `terraform <args…>` in the working directory; killed after `timeout`.
  TerraformResult Run(const std::vector<std::string>& args,
                      std::chrono::seconds timeout = std::chrono::seconds(180)) const;
  // Starts the same command without waiting for it, for tests that act while it runs (send it a
  // signal, say); nullptr and *error when it cannot start. Finish collects the result.
  std::unique_ptr<Process> Start(const std::vector<std::string>& args, std::string* error) const;
  // Waits for a started command (killed after `timeout`) and collects what it produced.
  static TerraformResult Finish(Process& process,
                                std::chrono::seconds timeout = std::chrono::seconds(180));

  const std::filesystem::path& workDir() const { return workDir_; }

 private:
  std::string CliConfig() const;
  ProcessSpec Command(const std::vector<std::string>& args) const;

  std::filesystem::path workDir_;
  std::map<std::string, std::filesystem::path> devOverrides_;
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace twtest
