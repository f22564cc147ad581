// Scenarios of the real Terraform CLI against the provider and an embedded API emulator. A
// scenario is a list of steps; each step writes the configuration (if it gives one), may change
// the API behind Terraform's back, runs one terraform command and checks the exit code, the
// output, the state and the requests the API saw. Every step of a scenario shares one emulator
// and one working directory; scenarios share nothing and may run in parallel.
//
//   Scenario{"rename", {
//       {.what = "create", .config = kProject, .command = {"apply", "-auto-approve"}},
//       {.what = "no changes", .command = {"plan", "-detailed-exitcode"}, .says = {"No changes."}},
//   }};
//
// TW_E2E_VERBOSE=1 in the environment prints every command's output; TW_E2E_TF_LOG=<file>
// appends Terraform's trace log (provider output included) to that file.
//
// Texts in configurations, commands and expected output may name variables as {name}; {org},
// {zone_de01_1}, {api_key} and whatever a step's hooks put into World::vars are known.
//
// CTest runs every scenario once per Terraform CLI found. Where the CLIs legitimately differ
// (wording, JSON output, a feature only newer releases have), a step's check states each
// expectation with twtest::TerraformAtLeast instead of checking only what all of them share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "sandbox/emulator.h"
#include "support/terraform_cli.h"

namespace twe2e {

namespace sandbox = tidewarden::sandbox;

// The configuration most scenarios start from: one project and a write token of it.
inline constexpr const char* kProject = R"(
resource "tidewarden_project" "p" {
  organization_id = "{org}"
  name = "alpha"
  availability_zone = "de01-1"
}
)";

inline constexpr const char* kWriteToken = R"(
resource "tidewarden_project_token" "w" {
  project_id = tidewarden_project.p.id
}
)";

// Where the two creates go, as fault and request-log patterns.
inline const std::string kProjectsPath = "/api/v1/organizations/.*/projects";
inline const std::string kTokensPath = "/api/v1/projects/[^/]*/tokens";

// Texts that only appear when Terraform's own checks of our answers failed: each is a bug of
// ours, whatever the step expected.
inline const std::vector<std::string>& ForbiddenOutput() {
  static const std::vector<std::string> texts = {
      "Provider produced inconsistent result",
      "Provider produced inconsistent final plan",
      "Provider produced invalid plan",
      "Provider produced invalid object",
      "Provider produced null object",
      "Provider returned invalid result object",
      "Missing Resource State After",
      "Plugin did not respond",
      "panic:",
  };
  return texts;
}

// Whitespace runs collapsed to one space, so that checks survive Terraform's column alignment
// and line wrapping.
inline std::string Squeeze(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

class World;

// One terraform command and what it must produce.
struct Step {
  std::string what;                      // names the step in failure messages
  std::function<void(World&)> before{};  // runs first (API changes behind Terraform, vars)
  std::string config{};                  // resource blocks of main.tf; empty: unchanged
  std::vector<std::string> command{};    // terraform arguments
  // Runs while the command runs (to interrupt it, say); the command is awaited afterwards.
  std::function<void(World&, twtest::Process& terraform)> during{};
  int exit = 0;                         // expected exit code
  std::vector<std::string> says{};      // texts the output must hold
  std::vector<std::string> never{};     // texts the output must not hold
  std::function<void(World&)> check{};  // further checks after the command
};

struct Scenario {
  std::string name;  // a test name: letters, digits and underscores
  std::vector<Step> steps;
  std::string api_key = "sandbox-key";  // the provider block's api_key
};

// Test parameters print as their name.
inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// What the steps of one scenario share. Lives for one scenario.
class World {
 public:
  World(sandbox::Emulator& api, const twtest::Terraform& tf) : api_(api), tf_(tf) {}

  sandbox::Emulator& api() { return api_; }
  std::map<std::string, std::string> vars;

  // The output of the step's command (stdout and stderr), whitespace squeezed.
  const std::string& output() const { return output_; }

  // The values of a resource in Terraform's state ("tidewarden_project.p"), from
  // `terraform show -json`; JSON null when the state lacks it. Cached until the next command.
  nlohmann::json Values(const std::string& address) { return Resource(address)["values"]; }
  nlohmann::json SensitiveValues(const std::string& address) {
    return Resource(address)["sensitive_values"];
  }
  nlohmann::json Resource(const std::string& address) {
    if (!state_) {
      twtest::TerraformResult r = tf_.Run({"show", "-json"});
      EXPECT_EQ(r.exitCode, 0) << r.Output();
      state_ = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
      EXPECT_FALSE(state_->is_discarded()) << r.out;
    }
    const nlohmann::json* resources = nullptr;
    if (state_->contains("values") && (*state_)["values"].contains("root_module") &&
        (*state_)["values"]["root_module"].contains("resources")) {
      resources = &(*state_)["values"]["root_module"]["resources"];
    }
    if (resources) {
      for (const nlohmann::json& r : *resources) {
        if (r.value("address", "") == address) return r;
      }
    }
    return nlohmann::json{{"values", nullptr}, {"sensitive_values", nullptr}};
  }

  // Requests of the step's command whose method matches and whose raw path matches `path`
  // (a regular expression over the whole path), oldest first.
  std::vector<sandbox::ServerRequest> Requests(const std::string& method,
                                               const std::string& path) const {
    std::vector<sandbox::ServerRequest> out;
    std::regex re(path);
    for (const sandbox::ServerRequest& r : api_.requests()) {
      if (r.method == method && std::regex_match(r.path, re)) out.push_back(r);
    }
    return out;
  }
  // The bodies of those requests.
  std::vector<std::string> Bodies(const std::string& method, const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : Requests(method, path)) out.push_back(r.body);
    return out;
  }

  // `text` with every {name} of vars replaced.
  std::string Sub(std::string text) const {
    for (const auto& [name, value] : vars) {
      const std::string key = "{" + name + "}";
      for (size_t at = text.find(key); at != std::string::npos;
           at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }

  // The text of a file in the working directory ("" when it cannot be read), such as one that
  // `plan -generate-config-out` wrote.
  std::string File(const std::string& relative) const {
    std::ifstream in(tf_.workDir() / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Replaces a file in the working directory, as a user edits one (a generated configuration).
  void WriteFile(const std::string& relative, const std::string& text) const {
    std::ofstream(tf_.workDir() / relative, std::ios::binary | std::ios::trunc) << text;
  }

  // For the runner: a new command ran.
  void Ran(std::string output) {
    output_ = Squeeze(output);
    state_.reset();
  }

 private:
  sandbox::Emulator& api_;
  const twtest::Terraform& tf_;
  std::string output_;
  std::optional<nlohmann::json> state_;
};

// The terraform and provider blocks that every configuration starts with.
inline std::string ProviderBlocks(const std::string& api_url, const std::string& token_url,
                                  const std::string& api_key) {
  return "terraform {\n  required_providers {\n    tidewarden = {\n      source = \"" +
         twtest::ProviderSource() +
         "\"\n    }\n  }\n}\n\n"
         "provider \"tidewarden\" {\n  api_key = \"" +
         api_key + "\"\n  api_url = \"" + api_url + "\"\n  token_url = \"" + token_url +
         "\"\n}\n\n";
}

// Runs every step in order; stops at the first step whose exit code is wrong (later steps would
// only repeat the failure). Reports the scenario's run time on success.
inline void RunScenario(const Scenario& scenario) {
  TW_SKIP_WITHOUT_TERRAFORM();
  const auto started = std::chrono::steady_clock::now();
  sandbox::Emulator api;
  std::string error;
  ASSERT_TRUE(api.Start(&error)) << error;
  twtest::TempDir dir("tw-e2e-" + scenario.name);
  twtest::Terraform tf(dir.path());
  if (const char* log = std::getenv("TW_E2E_TF_LOG")) {
    tf.Env("TF_LOG", "TRACE").Env("TF_LOG_PATH", log);
  }
  World world(api, tf);
  world.vars["org"] = api.AnyOrganizationId();
  world.vars["zone_de01_1"] = api.AnyActiveZoneId();
  world.vars["api_key"] = scenario.api_key;
  const std::string header = ProviderBlocks(api.api_url(), api.token_url(), scenario.api_key);

  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.what);
    if (step.before) step.before(world);
    if (!step.config.empty()) dir.Write("main.tf", header + world.Sub(step.config));
    std::vector<std::string> command;
    for (const std::string& arg : step.command) command.push_back(world.Sub(arg));
    api.ClearRequests();
    twtest::TerraformResult r;
    if (step.during) {
      std::string error;
      std::unique_ptr<twtest::Process> running = tf.Start(command, &error);
      ASSERT_NE(running, nullptr) << error;
      step.during(world, *running);
      r = twtest::Terraform::Finish(*running);
    } else {
      r = tf.Run(command);
    }
    world.Ran(r.Output());
    if (std::getenv("TW_E2E_VERBOSE")) {
      std::printf("---- %s: terraform", step.what.c_str());
      for (const std::string& arg : command) std::printf(" %s", arg.c_str());
      std::printf(" (exit %d)\n%s\n", r.exitCode, r.Output().c_str());
    }
    const std::string& out = world.output();

    for (const std::string& text : ForbiddenOutput()) {
      EXPECT_EQ(out.find(text), std::string::npos) << "Terraform refused an answer of ours:\n"
                                                   << r.Output();
    }
    for (const std::string& text : step.says) {
      EXPECT_NE(out.find(Squeeze(world.Sub(text))), std::string::npos)
          << "missing: " << world.Sub(text) << "\n"
          << r.Output();
    }
    for (const std::string& text : step.never) {
      EXPECT_EQ(out.find(Squeeze(world.Sub(text))), std::string::npos)
          << "unexpected: " << world.Sub(text) << "\n"
          << r.Output();
    }
    ASSERT_FALSE(r.timedOut) << r.Output();
    ASSERT_EQ(r.exitCode, step.exit) << r.Output();
    if (step.check) step.check(world);
    if (testing::Test::HasFatalFailure()) return;
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  testing::Test::RecordProperty("seconds", std::to_string(seconds));
  std::printf("scenario %s: %zu steps in %.1f s\n", scenario.name.c_str(), scenario.steps.size(),
              seconds);
}

// Names parameterised tests after their scenario.
struct ScenarioName {
  std::string operator()(const testing::TestParamInfo<Scenario>& info) const {
    return info.param.name;
  }
};

}  // namespace twe2e
