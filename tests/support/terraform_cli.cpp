/*
 * Runs the Terraform CLI as a child process for tests and turns its exit status and captured
 * streams into a plain result. A Terraform object collects its settings through chained setters;
 * each Run or Start then writes the CLI configuration file anew and builds the child's arguments
 * and environment from the settings held at that moment. Run blocks until the child ends, while a
 * child from Start goes to Finish for the same kind of result. The CLI's version is probed at most
 * once per process and cached.
 */
#include "support/terraform_cli.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "build_config.h"
#include "support/process.h"

namespace twtest {

std::string TerraformPath() {
  const char* chosen = std::getenv(kTerraformCliVariable);
  // Only an unset variable falls back to the default. Set but empty gives "", which Run and Start
  // report as a test failure.
  return chosen != nullptr ? chosen : kDefaultTerraformPath;
}

bool TerraformAvailable() {
  const std::string path = TerraformPath();
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

std::string NotRegisteredForTerraform() {
  const std::string variable = kTerraformCliVariable;
  return "this test drives the Terraform CLI, but its registration says it does not (" + variable +
         " is empty); add its suite to the program's CLI_TESTS in " +
         "tests/CMakeLists.txt so that it runs under every CLI";
}

std::string TerraformVersion::ToString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

// A missing program, a non-zero exit, a time-out and unexpected output all end as nullopt.
std::optional<TerraformVersion> ReadCliVersion(const std::string& path) {
  if (path.empty() || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  ProcessSpec procSpec;
  procSpec.argv = {path, "version", "-json"};
  procSpec.dropEnvPrefixes = {"TF_"};
  procSpec.env["CHECKPOINT_DISABLE"] = "1";
  // Entries in env are applied after the prefix drop above, so this TF_ variable reaches the
  // child.
  procSpec.env["TF_CLI_CONFIG_FILE"] = "/dev/null";
  RunResult run = twtest::Run(procSpec, std::chrono::seconds(60));
  if (!run.status.Exited(0)) return std::nullopt;
  nlohmann::json answer = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error yields a value that is no object. On an object, operator[]
  // adds null for a missing key, which then fails is_string.
  if (!answer.is_object() || !answer["terraform_version"].is_string()) return std::nullopt;
  // Pre-releases ("1.12.0-beta1") count as their release.
  std::smatch m;
  // Kept in a named string because the matches in `m` point into it.
  const std::string text = answer["terraform_version"].get<std::string>();
  if (!std::regex_search(text, m, std::regex(R"(^(\d+)\.(\d+)\.(\d+))"))) return std::nullopt;
  return TerraformVersion{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

}  // namespace

std::optional<TerraformVersion> TerraformCliVersion() {
  static std::once_flag once;
  static std::optional<TerraformVersion> version;
  // A failed probe is cached too, so nullopt stays for the rest of the process.
  std::call_once(once, [] { version = ReadCliVersion(TerraformPath()); });
  return version;
}

bool TerraformAtLeast(int major, int minor, int patch) {
  std::optional<TerraformVersion> version = TerraformCliVersion();
  // Compares numbers, major first: 1.10.0 is at least 1.9.5 because 10 > 9.
  return version.has_value() && *version >= TerraformVersion{major, minor, patch};
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, which then
  // holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports file system errors there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::filesystem::path& relative,
                                     const std::string& content) const {
  std::filesystem::path full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string ProviderSource() {
  return std::string(tidewarden::build::kRegistryHost) + "/tidewarden/tidewarden";
}

Terraform::Terraform(std::filesystem::path workDir) : workDir_(std::move(workDir)) {
  const char* providerDir = std::getenv("TW_PROVIDER_DIR");
  const char* binaryDir = std::getenv("TW_BINARY_DIR");
  // An empty TW_PROVIDER_DIR counts as unset. With neither variable set, the folder is ./src.
  devOverrides_[ProviderSource()] =
      providerDir != nullptr && *providerDir != '\0'
          ? std::filesystem::path(providerDir)
          : std::filesystem::path(binaryDir ? binaryDir : ".") / "src";
}

Terraform& Terraform::DevOverride(const std::string& source, const std::filesystem::path& dir) {
  devOverrides_[source] = dir;
  return *this;
}

Terraform& Terraform::NoDevOverrides() {
  devOverrides_.clear();
  return *this;
}

Terraform& Terraform::Env(const std::string& name, std::optional<std::string> value) {
  env_[name] = std::move(value);
  return *this;
}

std::string Terraform::CliConfig() const {
  if (devOverrides_.empty()) return "";
  std::string text = "provider_installation {\n  dev_overrides {\n";
  for (const auto& [source, dir] : devOverrides_) {
    text += "    \"" + source + "\" = \"" + dir.string() + "\"\n";
  }
  // A provider_installation block replaces Terraform's implied methods, so direct must be named
  // for other providers to stay installable.
  text += "  }\n  direct {}\n}\n";
  return text;
}

ProcessSpec Terraform::Command(const std::vector<std::string>& args) const {
  // Kept beside the configuration but not a .tf file, so Terraform does not read it as one.
  std::filesystem::path cliConfig = workDir_ / ".terraform-cli.tfrc";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // child can read it.
  std::ofstream(cliConfig, std::ios::trunc) << CliConfig();

  static const std::set<std::string> kTakesInput = {"init",    "plan",   "apply",
                                                    "destroy", "import", "refresh"};
  ProcessSpec procSpec;
  procSpec.argv = {TerraformPath()};
  for (size_t i = 0; i < args.size(); ++i) {
    procSpec.argv.push_back(args[i]);
    // The flag goes before the caller's arguments, since Terraform stops reading flags at the
    // first positional one: {"plan", "-out=p"} becomes plan -input=false -out=p -no-color.
    if (i == 0 && kTakesInput.count(args[0]) != 0) procSpec.argv.push_back("-input=false");
  }
  // Terraform strips -no-color wherever it stands, for every command.
  procSpec.argv.push_back("-no-color");
  procSpec.workDir = workDir_.string();
  // The developer's own TF_* settings (log level, CLI config, reattach, plugin cache) must not
  // leak into a test.
  procSpec.dropEnvPrefixes = {"TF_"};
  procSpec.env["TF_CLI_CONFIG_FILE"] = cliConfig.string();
  procSpec.env["CHECKPOINT_DISABLE"] = "1";
  procSpec.env["TF_IN_AUTOMATION"] = "1";
  procSpec.env["TF_INPUT"] = "0";
  // Applied last, so a test's own settings win; nullopt removes even a default from above, such as
  // TF_INPUT.
  for (const auto& [name, value] : env_) procSpec.env[name] = value;
  return procSpec;
}

TerraformResult Terraform::Run(const std::vector<std::string>& args,
                               std::chrono::seconds timeout) const {
  TerraformResult result;
  if (TerraformPath().empty()) {
    ADD_FAILURE() << NotRegisteredForTerraform();
    return result;
  }
  RunResult run = twtest::Run(Command(args), timeout);
  result.timedOut = run.timedOut;
  result.exitCode = run.status.signal == 0 ? run.status.code : -1;
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  return result;
}

std::unique_ptr<Process> Terraform::Start(const std::vector<std::string>& args,
                                          std::string* error) const {
  if (TerraformPath().empty()) {
    ADD_FAILURE() << NotRegisteredForTerraform();
    if (error) *error = "no Terraform CLI registered for this test";
    return nullptr;
  }
  return Process::Start(Command(args), error);
}

TerraformResult Terraform::Finish(Process& process, std::chrono::seconds timeout) {
  TerraformResult result;
  std::optional<ExitStatus> status = process.WaitAll(timeout);
  if (!status) {
    result.timedOut = true;
    process.Signal(SIGKILL);
    // Reaps the killed child and lets its last output arrive. If this wait fails as well, exitCode
    // stays -1.
    status = process.WaitAll(std::chrono::seconds(10));
  }
  if (status) result.exitCode = status->signal == 0 ? status->code : -1;
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

}  // namespace twtest
