// Credentials under Terraform's most verbose logging: a whole life cycle of a project, its tokens
// and the data sources with TF_LOG=trace, after which the API key, every JWT the API issued and
// every token secret must be absent from the CLI's output and from the log. The state file is the
// one place a token secret belongs.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "e2e/scenario.h"

namespace twe2e {
namespace {

using nlohmann::json;

const char* kDataSources = R"(
data "tidewarden_zones" "z" {}
data "tidewarden_organizations" "o" {}

output "zone_count" { value = length(data.tidewarden_zones.z.zones) }
)";

std::string Project(const std::string& name) {
  return R"(
resource "tidewarden_project" "p" {
  organization_id = "{org}"
  name = ")" +
         name + R"("
  availability_zone = "de01-1"
}
)";
}

std::string Tokens(int perMinute) {
  return R"(
resource "tidewarden_project_token" "w" {
  project_id = tidewarden_project.p.id
}

resource "tidewarden_project_token" "r" {
  project_id = tidewarden_project.p.id
  type = "read"
  rate_limit_per_minute = )" +
         std::to_string(perMinute) + R"(
}

output "write_secret" {
  value = tidewarden_project_token.w.secret
  sensitive = true
}
)";
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every token secret in a state file.
std::set<std::string> SecretsInState(const std::string& stateText) {
  std::set<std::string> secrets;
  json state = json::parse(stateText, nullptr, /*allow_exceptions=*/false);
  if (state.is_discarded() || !state.contains("resources")) return secrets;
  for (const json& resource : state["resources"]) {
    for (const json& instance : resource.value("instances", json::array())) {
      const json& attributes = instance.value("attributes", json::object());
      if (attributes.contains("secret") && attributes["secret"].is_string()) {
        secrets.insert(attributes["secret"].get<std::string>());
      }
    }
  }
  return secrets;
}

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

struct Command {
  std::string what;
  std::string config;  // empty: unchanged
  std::vector<std::string> command;
};

TEST(SecretsTest, NeverInOutputOrTraceLog) {
  TW_SKIP_WITHOUT_TERRAFORM();
  // A key of its own, so that any occurrence of it can only be a leak.
  std::mt19937_64 random(std::random_device{}());
  const std::string apiKey = "tw-key-" + std::to_string(random());
  sandbox::EmulatorOptions options;
  options.api_keys = {apiKey};
  sandbox::Emulator api(options);
  std::string error;
  ASSERT_TRUE(api.Start(&error)) << error;

  twtest::TempDir dir("tw-e2e-secrets");
  const std::filesystem::path log = dir.path() / "trace.log";
  twtest::Terraform tf(dir.path());
  tf.Env("TF_LOG", "trace").Env("TF_LOG_PATH", log.string());
  const std::string header = ProviderBlocks(api.api_url(), api.token_url(), apiKey);
  auto withOrg = [&](std::string text) {
    const std::string org = api.AnyOrganizationId();
    for (size_t at = text.find("{org}"); at != std::string::npos; at = text.find("{org}", at)) {
      text.replace(at, 5, org);
    }
    return text;
  };

  const std::vector<Command> commands = {
      {"create", Project("alpha") + Tokens(10) + kDataSources, {"apply", "-auto-approve"}},
      {"refresh", "", {"apply", "-refresh-only", "-auto-approve"}},
      {"plan without changes", "", {"plan", "-detailed-exitcode"}},
      {"rename the project, replace a token",
       Project("beta") + Tokens(20) + kDataSources,
       {"apply", "-auto-approve"}},
      {"show", "", {"show"}},
      {"output", "", {"output"}},
      {"destroy", "", {"destroy", "-auto-approve"}},
  };
  std::string printed;  // everything the CLI wrote to stdout and stderr
  std::set<std::string> secrets;
  for (const Command& run : commands) {
    SCOPED_TRACE(run.what);
    if (!run.config.empty()) dir.Write("main.tf", withOrg(header + run.config));
    twtest::TerraformResult r = tf.Run(run.command);
    ASSERT_FALSE(r.timedOut) << r.Output();
    ASSERT_EQ(r.exitCode, 0) << r.Output();
    printed += r.out + r.err;
    std::set<std::string> found = SecretsInState(ReadFile(dir.path() / "terraform.tfstate"));
    secrets.insert(found.begin(), found.end());
  }

  // The needles are real: a write token, the first read token and its replacement; JWTs that the
  // provider processes fetched and used; a trace log that carries the provider's own lines.
  EXPECT_EQ(secrets.size(), 3u);
  std::vector<sandbox::IssuedJwt> issued = api.auth().Issued();
  ASSERT_FALSE(issued.empty());
  std::set<std::string> used;
  size_t zoneReads = 0;
  for (const sandbox::ServerRequest& request : api.requests()) {
    if (auto bearer = request.header("Authorization")) used.insert(*bearer);
    if (request.method == "GET" && request.path == "/api/v1/zones") ++zoneReads;
  }
  EXPECT_GT(zoneReads, 0u) << "the data sources were never read";
  for (const sandbox::IssuedJwt& jwt : issued) {
    EXPECT_EQ(jwt.api_key, apiKey);
    EXPECT_TRUE(used.count("Bearer " + jwt.jwt)) << "a JWT fetched but never used: " << jwt.jwt;
  }
  const std::string trace = ReadFile(log);
  EXPECT_NE(trace.find("[TRACE]"), std::string::npos);
  EXPECT_NE(trace.find("provider.terraform-provider-tidewarden: plugin server listening"),
            std::string::npos);
  EXPECT_NE(trace.find("ApplyResourceChange"), std::string::npos);

  struct Needle {
    std::string what;
    std::string text;
  };
  std::vector<Needle> needles = {
      {"the API key", apiKey},
      {"the API key as HTTP basic credentials",
       Base64(std::string(sandbox::kClientId) + ":" + apiKey)},
  };
  for (const sandbox::IssuedJwt& jwt : issued) {
    needles.push_back({"a JWT", jwt.jwt});
    // A JWT cut short or split at its dots still gives its random signature away.
    needles.push_back({"a JWT's signature", jwt.jwt.substr(jwt.jwt.rfind('.') + 1)});
  }
  for (const std::string& secret : secrets) needles.push_back({"a token secret", secret});
  for (const Needle& needle : needles) {
    ASSERT_GE(needle.text.size(), 16u) << needle.what;
    EXPECT_EQ(printed.find(needle.text), std::string::npos)
        << needle.what << " was printed: " << needle.text;
    size_t at = trace.find(needle.text);
    EXPECT_EQ(at, std::string::npos)
        << needle.what << " is in the trace log: "
        << trace.substr(at == std::string::npos ? 0 : trace.rfind('\n', at) + 1, 400);
  }
}

}  // namespace
}  // namespace twe2e
