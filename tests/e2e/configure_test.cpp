// The provider's configure step through the real Terraform CLI: a tidewarden_zones data source
// forces configuration, and the API emulator shows which key and endpoints were settled on.
#include <gtest/gtest.h>

#include "e2e/datasources_cli.h"

namespace twe2e {
namespace {

// Runs one terraform plan per table row and judges how the provider settled its key, environment
// and endpoints from two sides: the text Terraform printed and the requests the emulator logged. A
// row pairs a provider block and an optional environment key with either the secret that must
// reach the token endpoint or the diagnostic that must appear. An empty summary marks a row as a
// success. The test builds a new emulator and working directory for the row, so its request counts
// start from zero.
struct ConfigureCase {
  std::string name;
  std::string provider;                  // the provider block (or none)
  std::optional<std::string> env_key{};  // TIDEWARDEN_API_KEY for the CLI and the provider
  // Success: the key the token endpoint received (form-escaped); failure: summary and detail.
  std::string want_secret{};
  std::string summary{};
  std::string detail{};
  // Texts that must be absent from a failed plan. Success rows return before this is looked at,
  // and the texts are searched for as written, without the squeezing that detail gets.
  std::vector<std::string> never{};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConfigureCase; failures then print the row's name instead of its raw bytes.
void PrintTo(const ConfigureCase& c, std::ostream* os) { *os << c.name; }

const char* kMissingDetail =
    "Set the TIDEWARDEN_API_KEY environment variable or the provider's api_key attribute. Keys "
    "are created in the portal under Developer → Service Accounts.";

// A value unknown at plan time: the provider block refers to a resource not yet created.
const char* kUnknown = "resource \"terraform_data\" \"later\" {\n  input = \"x\"\n}\n\n";

// Three spaces in the key arrive as "+++" because form encoding writes a space as a plus. An
// unknown environment is reported as "", and the row with both an empty key and a bad environment
// expects just the key error, which fixes the order of the two checks.
std::vector<ConfigureCase> Cases() {
  return {
      {"key_from_environment", EmulatorProvider(""), "sandbox-key", "sandbox-key"},
      {"attribute_wins_over_environment", EmulatorProvider("  api_key = \"attr-key\""),
       "sandbox-key", "attr-key"},
      {"key_of_spaces_accepted", EmulatorProvider("  api_key = \"   \""), std::nullopt, "+++"},
      {"empty_attribute_wins_over_environment", EmulatorProvider("  api_key = \"\""), "sandbox-key",
       "", "Missing API key", kMissingDetail},
      {"unknown_attribute",
       std::string(kUnknown) + EmulatorProvider("  api_key = terraform_data.later.output"),
       "sandbox-key", "", "Missing API key", kMissingDetail},
      {"no_key_anywhere", EmulatorProvider(""), std::nullopt, "", "Missing API key",
       kMissingDetail},
      {"no_provider_block_no_key", "", std::nullopt, "", "Missing API key", kMissingDetail},
      {"environment_upper_case",
       EmulatorProvider("  api_key = \"sandbox-key\"\n  environment = \"PROD\""), std::nullopt, "",
       "Invalid environment", "environment must be prod or dev, got \"PROD\""},
      {"environment_leading_space",
       EmulatorProvider("  api_key = \"sandbox-key\"\n  environment = \" dev\""), std::nullopt, "",
       "Invalid environment", "environment must be prod or dev, got \" dev\""},
      {"environment_staging_despite_overrides",
       EmulatorProvider("  api_key = \"sandbox-key\"\n  environment = \"staging\""), std::nullopt,
       "", "Invalid environment", "environment must be prod or dev, got \"staging\""},
      {"environment_with_escapes",
       EmulatorProvider("  api_key = \"sandbox-key\"\n  environment = \"a\\\"b\\\\c\\t\""),
       std::nullopt, "", "Invalid environment",
       "environment must be prod or dev, got \"a\\\"b\\\\c\\t\""},
      {"environment_unknown",
       std::string(kUnknown) +
           EmulatorProvider(
               "  api_key = \"sandbox-key\"\n  environment = terraform_data.later.output"),
       std::nullopt, "", "Invalid environment", "environment must be prod or dev, got \"\""},
      {"empty_key_and_invalid_environment",
       EmulatorProvider("  api_key = \"\"\n  environment = \"staging\""),
       std::nullopt,
       "",
       "Missing API key",
       kMissingDetail,
       {"Invalid environment"}},
      {"dev_with_overrides", EmulatorProvider("  environment = \"dev\""), "sandbox-key",
       "sandbox-key"},
      {"api_url_trailing_slashes_removed",
       "provider \"tidewarden\" {\n  api_url = \"{api_url}///\"\n  token_url = "
       "\"{token_url}\"\n}\n\n",
       "sandbox-key", "sandbox-key"},
  };
}

class ConfigureCli : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(ConfigureCli, Plan) {
  TW_SKIP_WITHOUT_TERRAFORM();
  const ConfigureCase& c = GetParam();
  sandbox::EmulatorOptions options;
  // The keys that success rows settle on; a key missing here would be refused at the token
  // exchange instead of showing which one was sent.
  options.api_keys = {"sandbox-key", "attr-key", "   "};
  CatalogueCli cli("configure-" + c.name, options);
  ASSERT_TRUE(cli.started());
  // Replaces the nullopt the CatalogueCli constructor gave this variable, and has to come before
  // Run starts the CLI.
  cli.tf().Env("TIDEWARDEN_API_KEY", c.env_key);
  cli.Write(c.provider + "data \"tidewarden_zones\" \"all\" {}\n");

  twtest::TerraformResult r = cli.Run({"plan"});
  const std::string out = Squeeze(r.Output());
  if (c.summary.empty()) {
    ASSERT_EQ(r.exitCode, 0) << r.Output();
    auto tokens = cli.api().requests("POST", "/application/o/token/");
    ASSERT_EQ(tokens.size(), 1u);
    // The closing "&" pins the end of the value, so "attr-key" does not match a longer key that
    // starts the same way.
    EXPECT_NE(tokens[0].body.find("client_secret=" + c.want_secret + "&"), std::string::npos)
        << tokens[0].body;
    // One slash between the base and the path, whatever the configured base ended with.
    EXPECT_EQ(cli.api().requests("GET", "/api/v1/zones").size(), 1u);
    return;
  }
  EXPECT_EQ(r.exitCode, 1) << r.Output();
  EXPECT_NE(out.find("Error: " + c.summary), std::string::npos) << r.Output();
  // Both sides go through Squeeze because Terraform wraps long diagnostics, which would otherwise
  // split the expected sentence.
  EXPECT_NE(out.find(Squeeze(c.detail)), std::string::npos) << r.Output();
  for (const auto& text : c.never) {
    EXPECT_EQ(out.find(text), std::string::npos) << r.Output();
  }
  // No method or path is given, so a token exchange counts here as much as a zones read.
  EXPECT_TRUE(cli.api().requests().empty()) << "a failed configure step makes no request";
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigureCli, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace twe2e
