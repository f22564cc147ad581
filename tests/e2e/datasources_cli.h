// Running one configuration of the provider block and the catalogue data sources through the
// real Terraform CLI against an embedded API emulator.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/scenario.h"
#include "sandbox/emulator.h"
#include "support/terraform_cli.h"

namespace twe2e {

// One working directory and one emulator; {api_url} and {token_url} in configurations are
// replaced by the emulator's endpoints.
class CatalogueCli {
 public:
  explicit CatalogueCli(const std::string& name, sandbox::EmulatorOptions options = {})
      : api_(std::move(options)), dir_("tw-e2e-" + name), tf_(dir_.path()) {
    std::string error;
    started_ = api_.Start(&error);
    EXPECT_TRUE(started_) << error;
    tf_.Env("TIDEWARDEN_API_KEY", std::nullopt);
  }

  bool started() const { return started_; }
  sandbox::Emulator& api() { return api_; }
  twtest::Terraform& tf() { return tf_; }

  // Writes main.tf: the required_providers block, then `body` with {api_url}/{token_url} filled.
  void Write(std::string body) {
    auto fill = [&](const std::string& key, const std::string& value) {
      for (size_t at = body.find(key); at != std::string::npos;
           at = body.find(key, at + value.size())) {
        body.replace(at, key.size(), value);
      }
    };
    fill("{api_url}", api_.api_url());
    fill("{token_url}", api_.token_url());
    dir_.Write("main.tf",
               "terraform {\n  required_providers {\n    tidewarden = {\n      source = \"" +
                   twtest::ProviderSource() + "\"\n    }\n  }\n}\n\n" + body);
  }

  // Runs terraform; the result's output is checked for answers Terraform refused.
  twtest::TerraformResult Run(const std::vector<std::string>& args) {
    twtest::TerraformResult r = tf_.Run(args);
    const std::string out = Squeeze(r.Output());
    for (const std::string& text : ForbiddenOutput()) {
      EXPECT_EQ(out.find(text), std::string::npos) << "Terraform refused an answer of ours:\n"
                                                   << r.Output();
    }
    EXPECT_FALSE(r.timedOut) << r.Output();
    return r;
  }

  // The value of one output after an apply, as JSON.
  nlohmann::json Output(const std::string& name) {
    twtest::TerraformResult r = tf_.Run({"output", "-json", name});
    EXPECT_EQ(r.exitCode, 0) << r.Output();
    return nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  }

 private:
  sandbox::Emulator api_;
  twtest::TempDir dir_;
  twtest::Terraform tf_;
  bool started_ = false;
};

// A provider block pointing at the emulator with the given extra lines.
inline std::string EmulatorProvider(const std::string& lines) {
  return "provider \"tidewarden\" {\n  api_url = \"{api_url}\"\n  token_url = \"{token_url}\"\n" +
         lines + "\n}\n\n";
}

}  // namespace twe2e
