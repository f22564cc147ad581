// What the kit's tests share, on top of the test support's process and Terraform runners:
// file helpers, the build's paths, and the settings that make a Terraform run private to the
// test (its own HOME) or provably offline.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/terraform_cli.h"

namespace kit {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline fs::path FromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}
inline fs::path SourceDir() { return FromEnv("TW_SOURCE_DIR"); }
inline fs::path BinaryDir() { return FromEnv("TW_BINARY_DIR"); }
inline fs::path ProviderBinary() { return BinaryDir() / "src" / "terraform-provider-tidewarden"; }

struct RunResult {
  int exit_code = -1;  // -1: could not start, killed, or timed out
  std::string out;
  std::string err;
  std::string both() const { return out + err; }
};

// Runs a program (argv[0] found on PATH) in `cwd`, environment changes on top of the test's
// own, and collects its output. Killed after two minutes.
inline RunResult Run(std::vector<std::string> argv, const fs::path& cwd,
                     std::map<std::string, std::optional<std::string>> env = {}) {
  RunResult result;
  if (argv.empty()) return result;
  if (argv[0].find('/') == std::string::npos) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
      if (fs::exists(fs::path(dir) / argv[0])) {
        argv[0] = (fs::path(dir) / argv[0]).string();
        break;
      }
    }
  }
  twtest::ProcessSpec procSpec;
  procSpec.argv = std::move(argv);
  procSpec.env = std::move(env);
  procSpec.workDir = cwd.string();
  twtest::RunResult run = twtest::Run(procSpec, std::chrono::minutes(2));
  result.exit_code = run.status.signal == 0 && !run.timedOut ? run.status.code : -1;
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  return result;
}

// No CLI configuration, plugin directory or credentials of the machine's user take part.
inline void PrivateHome(twtest::Terraform& terraform, const fs::path& home) {
  terraform.Env("HOME", home.string());
}

// Any attempt of Terraform's to reach a network service fails at once, so a command that
// succeeds did its work offline. Loopback stays direct for the emulator.
inline void Offline(twtest::Terraform& terraform) {
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
    terraform.Env(name, "http://127.0.0.1:9");
  }
  terraform.Env("NO_PROXY", "127.0.0.1,localhost");
  terraform.Env("no_proxy", "127.0.0.1,localhost");
}

// A CLI configuration of the test's own instead of the runner's dev_overrides.
inline void UseCliConfig(twtest::Terraform& terraform, const fs::path& file,
                         const std::string& text) {
  WriteFile(file, text);
  terraform.NoDevOverrides();
  terraform.Env("TF_CLI_CONFIG_FILE", file.string());
}

// The texts with which Terraform reports answers of ours that break its rules: never acceptable.
inline bool ShowsProviderFault(const std::string& output) {
  return output.find("Provider produced inconsistent") != std::string::npos ||
         output.find("Provider produced invalid") != std::string::npos ||
         output.find("Plugin did not respond") != std::string::npos ||
         output.find("panic") != std::string::npos;
}

}  // namespace kit
