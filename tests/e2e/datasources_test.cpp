// tidewarden_zones and tidewarden_organizations through the real Terraform CLI against the API
// emulator: order, null for an empty answer, empty strings for missing members, failures, the
// read-only refusal, and the provider's schema exactly as Terraform reports it.
#include <gtest/gtest.h>

#include "build_config.h"
#include "e2e/datasources_cli.h"

namespace twe2e {
namespace {

using nlohmann::json;

// Applies a configuration that reads both catalogues and compares its outputs, as JSON, with what
// the emulator was seeded with or told to answer. The table rows replace an answer through a fault
// added before Terraform runs, then expect either output values or the errors of a failed plan.
// Successful reads are followed by a second plan, which must find nothing to change. Two further
// tests need no catalogue answer: one validates a configuration that sets computed lists, the
// other compares the reported schema with one built by hand. The null outputs below exist because
// the JSON of a list output alone would not state the comparison with null directly.
const char* kBoth = R"(
data "tidewarden_zones" "z" {}
data "tidewarden_organizations" "o" {}

output "zones" { value = data.tidewarden_zones.z.zones }
output "orgs" { value = data.tidewarden_organizations.o.organizations }
output "zones_null" { value = data.tidewarden_zones.z.zones == null }
output "orgs_null" { value = data.tidewarden_organizations.o.organizations == null }
)";

// The key is pasted between HCL quotes without escaping, so it must hold no quote, backslash or
// template sequence. The default is a key the emulator accepts without special options.
std::string KeyedProvider(const std::string& key = "sandbox-key") {
  return EmulatorProvider("  api_key = \"" + key + "\"");
}

TEST(DatasourcesCli, CataloguesInTheAPIsOrderThenNoChanges) {
  TW_SKIP_WITHOUT_TERRAFORM();
  sandbox::EmulatorOptions options;
  // The ids run zc, za, zb, and the names are out of order in the same way, so a provider that
  // sorted by either would fail the index checks below.
  options.seed.zones = {
      {"zc", "c-zone", "active", "prov", "City C", "object"},
      {"za", "a-zone", "maintenance", "prov", "City A", "block"},
      {"zb", "b-zone", "active", "prov", "City B", "object"},
  };
  options.seed.organizations = {
      {"o2", "Two", "active", "owner"},
      {"o1", "One", "suspended", "member"},
  };
  CatalogueCli cli("datasources-order", options);
  ASSERT_TRUE(cli.started());
  cli.Write(KeyedProvider() + kBoth);

  auto r = cli.Run({"apply", "-auto-approve"});
  ASSERT_EQ(r.exitCode, 0) << r.Output();
  json zones = cli.Output("zones");
  ASSERT_TRUE(zones.is_array()) << zones;
  // Asserted rather than expected, because the lines below index up to zones[2].
  ASSERT_EQ(zones.size(), 3u);
  // Compares the whole object, so an extra or renamed attribute fails as well as a wrong value;
  // the later zones are checked just for position and status.
  EXPECT_EQ(zones[0], (json{{"id", "zc"},
                            {"name", "c-zone"},
                            {"status", "active"},
                            {"provider", "prov"},
                            {"location_city", "City C"},
                            {"storage_type", "object"}}));
  EXPECT_EQ(zones[1]["id"], "za");
  EXPECT_EQ(zones[1]["status"], "maintenance");
  EXPECT_EQ(zones[2]["id"], "zb");
  json orgs = cli.Output("orgs");
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[0],
            (json{{"id", "o2"}, {"name", "Two"}, {"status", "active"}, {"role", "owner"}}));
  EXPECT_EQ(orgs[1]["id"], "o1");

  // A second plan after a successful one shows nothing to do.
  auto again = cli.Run({"plan", "-detailed-exitcode"});
  // With -detailed-exitcode, Terraform returns 0 for no changes, 1 for an error and 2 for pending
  // changes. A list whose order shifted between reads would change the outputs and give 2.
  EXPECT_EQ(again.exitCode, 0) << again.Output();
  EXPECT_NE(Squeeze(again.Output()).find("No changes."), std::string::npos) << again.Output();
}

// One read of both catalogues. The errors field picks the path: empty means apply, compare outputs
// and plan again; filled means a single plan that must fail with those texts.
struct ReadCase {
  std::string name;
  std::string zones_answer;  // a 200 body replacing the emulator's zones answer; empty: none
  std::string orgs_answer;
  // Pairs an output name declared in kBoth with the exact JSON expected for it.
  std::vector<std::pair<std::string, json>> outputs{};  // after a successful apply
  // Zero adds no fault. This fault and zones_answer target the same path, so a row fills one or
  // the other.
  int fail_status = 0;                                  // answer zones with this status
  std::string fail_body{};
  std::string api_key = "sandbox-key";
  std::vector<std::string> errors{};  // texts of a failed plan
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// An empty list, an absent list member and a null one all have to give null, while a list with one
// sparse element is not null and its missing strings become "". Two identical zones must come out
// as two. In the failed exchange row both data sources need the token, so the errors of both are
// expected.
std::vector<ReadCase> ReadCases() {
  return {
      {"empty_answers_are_null",
       R"({"zones":[]})",
       R"({"organizations":[]})",
       {{"zones_null", true}, {"orgs_null", true}}},
      {"missing_list_member_is_null",
       R"({"something":"else"})",
       R"({"organizations":null})",
       {{"zones_null", true}, {"orgs_null", true}}},
      {"missing_and_null_members_are_empty_strings",
       R"({"zones":[{"id":"z1","name":null,"status":"active"}]})",
       R"({"organizations":[{"id":"o1"}]})",
       {{"zones", json::array({json{{"id", "z1"},
                                    {"name", ""},
                                    {"status", "active"},
                                    {"provider", ""},
                                    {"location_city", ""},
                                    {"storage_type", ""}}})},
        {"orgs", json::array({json{{"id", "o1"}, {"name", ""}, {"status", ""}, {"role", ""}}})},
        {"zones_null", false}}},
      {"duplicates_kept",
       R"({"zones":[{"id":"d","name":"x"},{"id":"d","name":"x"}]})",
       "",
       {{"zones", json::array({json{{"id", "d"},
                                    {"name", "x"},
                                    {"status", ""},
                                    {"provider", ""},
                                    {"location_city", ""},
                                    {"storage_type", ""}},
                               json{{"id", "d"},
                                    {"name", "x"},
                                    {"status", ""},
                                    {"provider", ""},
                                    {"location_city", ""},
                                    {"storage_type", ""}}})}}},
      {"server_error_with_code",
       "",
       "",
       {},
       500,
       R"({"error":"zone_db_down"})",
       "sandbox-key",
       {"Error: Zone list failed", "tidewarden API: HTTP 500 (zone_db_down)"}},
      {"failed_token_exchange",
       "",
       "",
       {},
       0,
       "",
       "not-a-key",
       {"Error: Zone list failed",
        "token exchange failed: HTTP 401 (revoked key? wrong environment?)",
        "Error: Organization list failed"}},
  };
}

class DatasourcesRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DatasourcesRead, Apply) {
  TW_SKIP_WITHOUT_TERRAFORM();
  const ReadCase& c = GetParam();
  CatalogueCli cli("datasources-" + c.name);
  ASSERT_TRUE(cli.started());
  // An empty string leaves the emulator's own answer in place, as the organizations do in the
  // duplicates row. Faults are added before the first Run because the reads happen inside it.
  if (!c.zones_answer.empty()) {
    cli.api().AddFault("GET", sandbox::Emulator::LiteralPath("/api/v1/zones"),
                       sandbox::Fault::WithStatus(200, c.zones_answer));
  }
  if (!c.orgs_answer.empty()) {
    cli.api().AddFault("GET", sandbox::Emulator::LiteralPath("/api/v1/organizations"),
                       sandbox::Fault::WithStatus(200, c.orgs_answer));
  }
  if (c.fail_status) {
    cli.api().AddFault("GET", sandbox::Emulator::LiteralPath("/api/v1/zones"),
                       sandbox::Fault::WithStatus(c.fail_status, c.fail_body));
  }
  cli.Write(KeyedProvider(c.api_key) + kBoth);

  // A plan is enough for the failing rows: Terraform reads these data sources while planning, so
  // the error shows without an apply.
  if (!c.errors.empty()) {
    auto r = cli.Run({"plan"});
    EXPECT_EQ(r.exitCode, 1) << r.Output();
    const std::string out = Squeeze(r.Output());
    for (const auto& text : c.errors) {
      EXPECT_NE(out.find(Squeeze(text)), std::string::npos) << text << "\n" << r.Output();
    }
    return;
  }
  auto r = cli.Run({"apply", "-auto-approve"});
  ASSERT_EQ(r.exitCode, 0) << r.Output();
  // Runs terraform output once per pair, reading the state the apply just wrote; booleans such as
  // zones_null are compared as JSON booleans, not text.
  for (const auto& [name, want] : c.outputs) {
    EXPECT_EQ(cli.Output(name), want) << name;
  }
  // Shows that nulls, filled-in empty strings and duplicates read the same the second time; a
  // difference would give exit code 2.
  auto again = cli.Run({"plan", "-detailed-exitcode"});
  EXPECT_EQ(again.exitCode, 0) << again.Output();
}

INSTANTIATE_TEST_SUITE_P(Cases, DatasourcesRead, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.name; });

// The two blocks differ on purpose: zones is set to an empty list, which is a value, and
// organizations to null, which Terraform treats as leaving the attribute out. The error must name
// the first block and not the second.
TEST(DatasourcesCli, SettingAComputedListIsRefused) {
  TW_SKIP_WITHOUT_TERRAFORM();
  CatalogueCli cli("datasources-readonly");
  ASSERT_TRUE(cli.started());
  cli.Write(KeyedProvider() + "data \"tidewarden_zones\" \"z\" {\n  zones = []\n}\n" +
            "data \"tidewarden_organizations\" \"o\" {\n  organizations = null\n}\n");
  // Validation checks the configuration against the schema without reading the data sources, so
  // the refusal cannot come from an API answer.
  auto r = cli.Run({"validate"});
  EXPECT_EQ(r.exitCode, 1) << r.Output();
  const std::string out = Squeeze(r.Output());
  EXPECT_NE(out.find("Error: Invalid Configuration for Read-Only Attribute"), std::string::npos)
      << r.Output();
  EXPECT_NE(out.find("data.tidewarden_zones.z"), std::string::npos) << r.Output();
  EXPECT_NE(out.find("Remove the line"), std::string::npos) << r.Output();
  // Setting it to null is not setting it.
  EXPECT_EQ(out.find("data.tidewarden_organizations.o"), std::string::npos) << r.Output();
}

// Builds one string attribute as terraform providers schema -json prints it. An attribute is
// either computed or optional here, never both. StringAttr(true) gives type "string",
// description_kind "plain" and computed true, with no description member.
json StringAttr(bool computed, const char* description = nullptr, bool sensitive = false) {
  json a = {{"type", "string"}};
  if (description) {
    a["description"] = description;
    a["description_kind"] = "markdown";
  } else {
    a["description_kind"] = "plain";
  }
  if (computed) {
    a["computed"] = true;
  } else {
    a["optional"] = true;
  }
  // Added just when true: the comparison is exact, so a "sensitive": false member would be a
  // mismatch.
  if (sensitive) a["sensitive"] = true;
  return a;
}

// Expected schema of a data source with a single computed list of objects whose members are
// computed strings. The order of names does not matter, since JSON objects compare by key.
json ListSchema(const char* description, const char* list, std::vector<const char*> names) {
  json attrs = json::object();
  for (const char* n : names) attrs[n] = StringAttr(true);
  // The brace depth carries meaning: nlohmann::json turns a list into an object when its elements
  // are all pairs starting with a string, and into an array otherwise. Losing one level changes
  // the shape without a compile error.
  return {{"version", 0},
          {"block",
           {{"attributes",
             {{list,
               {{"nested_type", {{"attributes", attrs}, {"nesting_mode", "list"}}},
                {"description_kind", "plain"},
                {"computed", true}}}}},
            {"description", description},
            {"description_kind", "markdown"}}}};
}

TEST(DatasourcesCli, ProvidersSchemaJSONIsExact) {
  TW_SKIP_WITHOUT_TERRAFORM();
  CatalogueCli cli("schema");
  ASSERT_TRUE(cli.started());
  // An empty body leaves just the required_providers block, which is enough because printing a
  // schema does not configure the provider, so no key is needed.
  cli.Write("");
  auto r = cli.Run({"providers", "schema", "-json"});
  ASSERT_EQ(r.exitCode, 0) << r.Output();
  json all = json::parse(r.out, nullptr, false);
  // Parsing was told not to throw, so bad output comes back as a discarded value and has to be
  // caught before it is indexed.
  ASSERT_FALSE(all.is_discarded()) << r.out;
  // Indexing a missing key on this non-const value yields null, so an absent provider shows up as
  // a mismatch below.
  json p = all["provider_schemas"][twtest::ProviderSource()];

  // Taken from the build configuration, so the expected description follows the host the provider
  // was built with.
  const std::string devBase = std::string("https://") + tidewarden::build::kDevAPIHost + "/api/v1";
  // Just api_key passes true for sensitive. The temporary string behind c_str() lives until this
  // whole initialiser ends, and StringAttr has copied the text by then.
  json provider = {
      {"version", 0},
      {"block",
       {{"attributes",
         {{"api_key",
           StringAttr(false,
                      "Service-account API key from the portal. Prefer the "
                      "`TIDEWARDEN_API_KEY` environment variable so the key stays out of the "
                      "configuration.",
                      true)},
          {"environment", StringAttr(false,
                                     "`prod` (default) or `dev` — selects api/authentik "
                                     "endpoints. Overridden by `api_url`/`token_url`.")},
          {"api_url",
           StringAttr(false, ("Override the API base URL (e.g. `" + devBase + "`).").c_str())},
          {"token_url", StringAttr(false, "Override the OAuth2 token endpoint.")}}},
        {"description",
         "Manage tidewarden projects and backup tokens with a portal service-account API key "
         "(portal → Developer). The key is exchanged for a short-lived JWT that lives only in "
         "provider memory."},
        {"description_kind", "markdown"}}}};
  EXPECT_EQ(p["provider"], provider) << p["provider"].dump(1);
  EXPECT_EQ(p["data_source_schemas"]["tidewarden_zones"],
            ListSchema("Availability zones a project can be created in.", "zones",
                       {"id", "name", "status", "provider", "location_city", "storage_type"}))
      << p["data_source_schemas"]["tidewarden_zones"].dump(1);
  EXPECT_EQ(p["data_source_schemas"]["tidewarden_organizations"],
            ListSchema("Organizations of the service account's owner, with the effective role.",
                       "organizations", {"id", "name", "status", "role"}))
      << p["data_source_schemas"]["tidewarden_organizations"].dump(1);
  // Catches a data source added to the provider without an expected schema here.
  EXPECT_EQ(p["data_source_schemas"].size(), 2u);
}

}  // namespace
}  // namespace twe2e
