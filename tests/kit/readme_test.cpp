// The README against the product: every error summary a user can meet has its row in the
// troubleshooting table, so a new diagnostic cannot ship undocumented; and what the README says
// about proxies and custom CA certificates holds for the provider run by Terraform.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "kit/kit_support.h"
#include "sandbox/emulator.h"
#include "support/connect_proxy.h"
#include "support/test_ca.h"

namespace {

// The summaries the provider's own code emits: the first argument of AddError, AddWarning and of
// the helpers that take a summary, the second one of AddAttributeError and AddAttributeWarning
// (after the path), and the constants named k...Summary that stand for one.
std::set<std::string> ProviderSummaries() {
  static const std::regex direct(R"((?:AddError|AddWarning|addMissingClient)\(\s*"([^"]+)\")");
  static const std::regex on_path(
      R"re(AddAttribute(?:Error|Warning)\((?:[^()]|\([^()]*\))*?,\s*"([^"]+)")re");
  static const std::regex constant(R"re(constexpr const char\* k\w*Summary = "([^"]+)")re");
  std::set<std::string> summaries;
  for (const auto& entry : kit::fs::directory_iterator(kit::SourceDir() / "src" / "provider")) {
    if (entry.path().extension() != ".cpp") continue;
    std::string text = kit::ReadFile(entry.path());
    for (const auto* re : {&direct, &on_path, &constant}) {
      for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) {
        summaries.insert((*it)[1]);
      }
    }
  }
  return summaries;
}

TEST(ReadmeTest, TroubleshootingListsEverySummaryAUserCanMeet) {
  std::set<std::string> summaries = ProviderSummaries();
  // Found at all: the scan itself still works on the sources as written.
  for (const char* known : {"Missing API key", "Zone lookup failed", "Token revoke failed",
                            "Value recorded in the state only"}) {
    EXPECT_TRUE(summaries.count(known)) << known << " not found in src/provider";
  }
  // The platform's own answers that a configuration can provoke.
  summaries.insert("Resource Import Not Implemented");
  summaries.insert("Empty Import ID");
  summaries.insert("Invalid Private State");
  summaries.insert("Invalid Configuration for Read-Only Attribute");
  summaries.insert("Missing Configuration for Required Attribute");

  std::string readme = kit::ReadFile(kit::SourceDir() / "README.md");
  for (const auto& summary : summaries) {
    EXPECT_NE(readme.find("\n| " + summary + " |"), std::string::npos)
        << "README.md's troubleshooting table has no row for \"" << summary << "\"";
  }
}

// The API behind a name that resolves nowhere, served over TLS by a certificate of a private CA:
// only the proxy can reach it, and only SSL_CERT_FILE makes it trusted.
TEST(ReadmeProxyTest, ProviderFollowsHttpsProxyNoProxyAndSslCertFile) {
  TW_SKIP_WITHOUT_TERRAFORM();
  std::string error;
  std::unique_ptr<twtest::TestCA> ca = twtest::TestCA::Create(&error);
  ASSERT_NE(ca, nullptr) << error;
  tidewarden::sandbox::EmulatorOptions options;
  options.tls = tidewarden::sandbox::TlsConfig{ca->server_cert_file(), ca->server_key_file()};
  tidewarden::sandbox::Emulator sandbox(options);
  ASSERT_TRUE(sandbox.Start(&error)) << error;
  twtest::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start());

  const std::string host = "api.tidewarden.test:" + std::to_string(sandbox.port());
  twtest::TempDir home("tw-kit-home");
  twtest::TempDir work("tw-kit-proxy");
  kit::WriteFile(work.path() / "main.tf",
                 "terraform {\n  required_providers {\n    tidewarden = {\n      source = \"" +
                     twtest::ProviderSource() +
                     "\"\n    }\n  }\n}\n\nprovider \"tidewarden\" {\n  api_url   = \"https://" +
                     host + "/api/v1\"\n  token_url = \"https://" + host +
                     "/application/o/token/\"\n}\n\ndata \"tidewarden_zones\" \"all\" {}\n\n"
                     "output \"zone_count\" {\n  value = length(data.tidewarden_zones.all.zones)\n}"
                     "\n");

  const struct {
    const char* name;
    bool trust;            // SSL_CERT_FILE names the CA
    const char* no_proxy;  // NO_PROXY
    bool succeeds;
    bool through_proxy;
  } cases[] = {
      {"proxy and the CA", true, "", true, true},
      {"proxy without the CA", false, "", false, true},
      {"NO_PROXY names the host", true, "other.example, .tidewarden.test", false, false},
  };
  for (const auto& c : cases) {
    twtest::Terraform terraform(work.path());
    kit::PrivateHome(terraform, home.path());
    terraform.Env("TIDEWARDEN_API_KEY", "sandbox-key");
    terraform.Env("HTTPS_PROXY", proxy.url());
    terraform.Env("https_proxy", std::nullopt);
    terraform.Env("NO_PROXY", c.no_proxy);
    terraform.Env("no_proxy", std::nullopt);
    terraform.Env("SSL_CERT_DIR", std::nullopt);
    terraform.Env("SSL_CERT_FILE",
                  c.trust ? std::optional<std::string>(ca->ca_cert_file()) : std::nullopt);
    const size_t connects_before = proxy.connects().size();

    twtest::TerraformResult r = terraform.Run({"apply", "-auto-approve"});
    EXPECT_EQ(r.exitCode == 0, c.succeeds) << c.name << ":\n" << r.Output();
    EXPECT_FALSE(kit::ShowsProviderFault(r.Output())) << c.name << ":\n" << r.Output();
    if (c.succeeds) {
      EXPECT_NE(r.out.find("zone_count = 3"), std::string::npos) << c.name << ":\n" << r.out;
    }
    std::vector<std::string> connects = proxy.connects();
    connects.erase(connects.begin(), connects.begin() + static_cast<long>(connects_before));
    if (c.through_proxy) {
      EXPECT_NE(std::find(connects.begin(), connects.end(), host), connects.end())
          << c.name << ": the proxy saw no CONNECT " << host;
    } else {
      EXPECT_TRUE(connects.empty()) << c.name << ": the proxy saw " << connects.front();
    }
  }
}

// The mistakes the troubleshooting table names, made against the sandbox: each ends in the
// detail its row quotes.
TEST(ReadmeTroubleshootingTest, CommonMistakesEndInTheDetailsTheirRowsQuote) {
  TW_SKIP_WITHOUT_TERRAFORM();
  tidewarden::sandbox::Emulator sandbox;
  std::string error;
  ASSERT_TRUE(sandbox.Start(&error)) << error;
  const std::string readme = kit::ReadFile(kit::SourceDir() / "README.md");
  const std::string api = sandbox.api_url(), token = sandbox.token_url();
  const struct {
    const char* name;
    std::string api_url, token_url, resource;
    std::string detail;     // as the output gives it
    std::string row_start;  // the row's first cell
    std::string row;        // what the row says the cause is
  } cases[] = {
      {"token_url without its trailing /", api, token.substr(0, token.size() - 1), "",
       "token exchange failed: HTTP 404", "`token exchange failed: HTTP 404 (...)`",
       "trailing `/` is missing"},
      {"api_url without /api/v1", sandbox.base_url(), token, "", "tidewarden API: HTTP 404",
       "`tidewarden API: HTTP 404 (...)` from the first call on",
       "`api_url` lacks its `/api/v1` path"},
      {"a value the API refuses", api, token,
       "resource \"tidewarden_project\" \"p\" {\n  organization_id = \"" +
           sandbox.AnyOrganizationId() +
           "\"\n  name = \"p\"\n  availability_zone = \"de01-1\"\n  retention_days = -1\n}\n",
       "tidewarden API: HTTP 400 (invalid_retention_days)", "`tidewarden API: HTTP 400 (...)`",
       "`invalid_retention_days`"},
  };
  for (const auto& c : cases) {
    twtest::TempDir work("tw-kit-mistake");
    kit::WriteFile(work.path() / "main.tf",
                   "terraform {\n  required_providers {\n    tidewarden = {\n      source = \"" +
                       twtest::ProviderSource() +
                       "\"\n    }\n  }\n}\n\nprovider \"tidewarden\" {\n  api_url   = \"" +
                       c.api_url + "\"\n  token_url = \"" + c.token_url +
                       "\"\n}\n\ndata \"tidewarden_zones\" \"all\" {}\n\n" + c.resource);
    twtest::Terraform terraform(work.path());
    terraform.Env("TIDEWARDEN_API_KEY", "sandbox-key");
    twtest::TerraformResult r = terraform.Run({"apply", "-auto-approve"});
    EXPECT_NE(r.exitCode, 0) << c.name;
    // Terraform may wrap a long detail; compare with the line breaks taken out.
    std::string output = std::regex_replace(r.Output(), std::regex(R"(\s*\n[│ ]*)"), " ");
    EXPECT_NE(output.find(c.detail), std::string::npos) << c.name << ":\n" << r.Output();
    const size_t row = readme.find("\n| " + c.row_start);
    ASSERT_NE(row, std::string::npos) << "README.md has no row " << c.row_start;
    EXPECT_NE(readme.substr(row, readme.find('\n', row + 1) - row).find(c.row), std::string::npos)
        << c.name;
  }
}

}  // namespace
