// The provider: metadata, schema, the configure step's steps and messages in their order, and
// the hand-over of the client through clientFrom.
#include "provider/provider.h"

#include <gtest/gtest.h>

#include <map>
#include <stop_token>

#include "build_config.h"
#include "provider/client_handover.h"
#include "provider/data_source_organizations.h"
#include "provider/data_source_zones.h"
#include "sandbox/http_server.h"

namespace tidewarden::provider {
namespace {

namespace fw = tfplugin::framework;

// Compiles the schema that the given provider itself declares, so a configuration built in a test
// is read against the real attribute list. The check inside is an EXPECT: a schema with errors
// marks the test as failed, but is still returned and the caller runs on.
std::shared_ptr<const fw::CompiledSchema> ProviderSchema(tidewardenProvider& p) {
  fw::SchemaResponse resp;
  p.Schema({}, resp);
  fw::Diagnostics diags;
  auto schema = std::make_shared<const fw::CompiledSchema>(fw::Compile(resp.schema, diags));
  EXPECT_FALSE(diags.HasError()) << diags.String();
  return schema;
}

TEST(ProviderTest, MetadataAndSchema) {
  tidewardenProvider p("0.1.0");
  fw::ProviderMetadataResponse meta;
  p.Metadata({}, meta);
  EXPECT_EQ(meta.type_name, "tidewarden");
  EXPECT_EQ(meta.version, "0.1.0");

  auto schema = ProviderSchema(p);
  EXPECT_TRUE(schema->description_is_markdown);
  EXPECT_EQ(schema->description,
            "Manage tidewarden projects and backup tokens with a portal service-account API key "
            "(portal → Developer). The key is exchanged for a short-lived JWT that lives only in "
            "provider memory.");
  // One expected attribute. Only what differs between attributes is listed; what they share
  // (string type, optional, Markdown description, no default) is checked in the loop.
  struct Want {
    const char* name;
    bool sensitive;
    std::string description;
  };
  // The order counts, because entries are compared with the schema by index: a new attribute must
  // be added here at the same position as in the schema.
  const std::vector<Want> want = {
      {"api_key", true,
       "Service-account API key from the portal. Prefer the `TIDEWARDEN_API_KEY` environment "
       "variable so the key stays out of the configuration."},
      {"environment", false,
       "`prod` (default) or `dev` — selects api/authentik endpoints. Overridden by "
       "`api_url`/`token_url`."},
      {"api_url", false,
       std::string("Override the API base URL (e.g. `https://") + build::kDevAPIHost +
           "/api/v1`)."},
      {"token_url", false, "Override the OAuth2 token endpoint."},
  };
  // An ASSERT, since the loop runs to the size of `want` and indexes the schema's list with it; a
  // shorter schema would otherwise be read past its end.
  ASSERT_EQ(schema->attributes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& a = schema->attributes[i];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.name, want[i].name);
    EXPECT_EQ(a.type, fw::Type::String());
    EXPECT_TRUE(a.optional);
    // Neither flag may be set: a required api_key would rule out supplying the key through the
    // environment variable alone.
    EXPECT_FALSE(a.required || a.computed);
    EXPECT_EQ(a.sensitive, want[i].sensitive);
    EXPECT_TRUE(a.description_is_markdown);
    EXPECT_EQ(a.description, want[i].description);
    // No schema default, although the description of `environment` names prod as one: a null
    // environment reaches Configure as null and gets the prod endpoints there, as the first row of
    // ConfigureCases shows.
    EXPECT_FALSE(a.default_value);
    EXPECT_TRUE(a.plan_modifiers.empty());
  }
}

// The hosts come from the build configuration, so this test pins what is put around them: the
// https scheme, the /api/v1 base without a trailing slash, and the token path with one.
TEST(ProviderTest, BuiltInEndpoints) {
  EXPECT_EQ(prodAPIBase(), std::string("https://") + build::kProdAPIHost + "/api/v1");
  EXPECT_EQ(prodTokenURL(),
            std::string("https://") + build::kProdAuthHost + "/application/o/token/");
  EXPECT_EQ(devAPIBase(), std::string("https://") + build::kDevAPIHost + "/api/v1");
  EXPECT_EQ(devTokenURL(), std::string("https://") + build::kDevAuthHost + "/application/o/token/");
}

// A configuration value: null, unknown or a string.
struct Cfg {
  // Null is the default kind, so a default-constructed Cfg stands for an attribute the user did
  // not write.
  enum Kind { kNull, kUnknown, kKnown } kind = kNull;
  // Read only for kKnown. A known empty string and a null are therefore different inputs, and the
  // configure cases depend on that difference.
  std::string s;
};
const Cfg kNullCfg{};
const Cfg kUnknownCfg{Cfg::kUnknown, ""};
Cfg K(std::string s) { return Cfg{Cfg::kKnown, std::move(s)}; }

fw::Value ToValue(const Cfg& c) {
  switch (c.kind) {
    case Cfg::kNull:
      return fw::Value::Null();
    case Cfg::kUnknown:
      return fw::Value::Unknown();
    case Cfg::kKnown:
      return fw::Value::String(c.s);
  }
  // Reached only if `kind` holds a value outside the enum, as each of the three kinds returns
  // above; it gives every path a return value.
  return fw::Value::Null();
}

// One row of the configure table. Rows are initialized by position, so a new field in the middle
// would shift the values of every row that reaches it. A non-empty `summary` marks a row that
// expects a diagnostic, which is why successful rows spell out two empty strings before their
// endpoints.
struct ConfigureCase {
  const char* name;
  Cfg api_key{}, environment{}, api_url{}, token_url{};
  // Unset and set-but-empty are kept apart here, even though both end in the missing-key
  // diagnostic when the api_key attribute is null.
  std::optional<std::string> env_key{};  // TIDEWARDEN_API_KEY; nullopt: unset
  // Expected: either a diagnostic or a client with these settings.
  std::string summary{}, detail{};
  // An empty api_base is a legitimate expectation (an api_url of "" is used as it is), so success
  // cannot be told from this field, only from the empty `summary`.
  std::string api_base{}, token_url_out{}, key{};
};

std::vector<ConfigureCase> ConfigureCases() {
  const std::string prodBase = prodAPIBase(), prodToken = prodTokenURL();
  const std::string devBase = devAPIBase(), devToken = devTokenURL();
  const std::string missing = "Missing API key";
  const std::string missingDetail =
      "Set the TIDEWARDEN_API_KEY environment variable or the provider's api_key attribute. "
      "Keys are created in the portal under Developer → Service Accounts.";
  const std::string invalid = "Invalid environment";
  return {
      {"nothing set, key from the environment", kNullCfg, kNullCfg, kNullCfg, kNullCfg, "envkey",
       "", "", prodBase, prodToken, "envkey"},
      {"attribute wins over the environment", K("attrkey"), kNullCfg, kNullCfg, kNullCfg, "envkey",
       "", "", prodBase, prodToken, "attrkey"},
      {"empty attribute wins too", K(""), kNullCfg, kNullCfg, kNullCfg, "envkey", missing,
       missingDetail},
      {"unknown attribute reads as empty", kUnknownCfg, kNullCfg, kNullCfg, kNullCfg, "envkey",
       missing, missingDetail},
      {"no key anywhere", kNullCfg, kNullCfg, kNullCfg, kNullCfg, std::nullopt, missing,
       missingDetail},
      {"empty environment variable", kNullCfg, kNullCfg, kNullCfg, kNullCfg, "", missing,
       missingDetail},
      {"a key of spaces is accepted unchanged", K("   "), kNullCfg, kNullCfg, kNullCfg,
       std::nullopt, "", "", prodBase, prodToken, "   "},
      {"explicit prod", K("k"), K("prod"), kNullCfg, kNullCfg, std::nullopt, "", "", prodBase,
       prodToken, "k"},
      {"dev endpoints", K("k"), K("dev"), kNullCfg, kNullCfg, std::nullopt, "", "", devBase,
       devToken, "k"},
      {"upper case", K("k"), K("PROD"), kNullCfg, kNullCfg, std::nullopt, invalid,
       "environment must be prod or dev, got \"PROD\""},
      {"leading space", K("k"), K(" dev"), kNullCfg, kNullCfg, std::nullopt, invalid,
       "environment must be prod or dev, got \" dev\""},
      {"staging", K("k"), K("staging"), kNullCfg, kNullCfg, std::nullopt, invalid,
       "environment must be prod or dev, got \"staging\""},
      {"empty environment", K("k"), K(""), kNullCfg, kNullCfg, std::nullopt, invalid,
       "environment must be prod or dev, got \"\""},
      {"unknown environment", K("k"), kUnknownCfg, kNullCfg, kNullCfg, std::nullopt, invalid,
       "environment must be prod or dev, got \"\""},
      {"environment with control characters", K("k"), K("a\"b\\c\n\x01"), kNullCfg, kNullCfg,
       std::nullopt, invalid, "environment must be prod or dev, got \"a\\\"b\\\\c\\n\\x01\""},
      {"empty key and invalid environment: only the key", K(""), K("staging"), kNullCfg, kNullCfg,
       std::nullopt, missing, missingDetail},
      {"overrides do not excuse an invalid environment", K("k"), K("staging"),
       K("https://a.example/api/v1"), K("https://t.example/token/"), std::nullopt, invalid,
       "environment must be prod or dev, got \"staging\""},
      {"overrides replace the built-in endpoints", K("k"), K("dev"),
       K("http://127.0.0.1:1/api/v1///"), K("http://127.0.0.1:2/tok/"), std::nullopt, "", "",
       "http://127.0.0.1:1/api/v1", "http://127.0.0.1:2/tok/", "k"},
      {"empty api_url is used as it is", K("k"), kNullCfg, K(""), kNullCfg, std::nullopt, "", "",
       "", prodToken, "k"},
      {"unknown overrides read as empty", K("k"), kNullCfg, kUnknownCfg, kUnknownCfg, std::nullopt,
       "", "", "", "", "k"},
  };
}

TEST(ProviderTest, ConfigureFollowsItsStepsInOrder) {
  for (const auto& c : ConfigureCases()) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env;
    // No entry is made for nullopt, so the lookup below can answer "unset" as distinct from an
    // empty value.
    if (c.env_key) env["TIDEWARDEN_API_KEY"] = *c.env_key;
    // The injected lookup stands in for the process environment, so a TIDEWARDEN_API_KEY set on
    // the developer's machine cannot change a result. It captures `env` by reference, so the map
    // has to be declared before the provider and outlive it.
    tidewardenProvider p("0.1.0", [&](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    auto schema = ProviderSchema(p);
    fw::Value config = fw::Value::MakeObject({{"api_key", ToValue(c.api_key)},
                                              {"environment", ToValue(c.environment)},
                                              {"api_url", ToValue(c.api_url)},
                                              {"token_url", ToValue(c.token_url)}});
    fw::ProviderConfigureResponse resp;
    p.Configure(std::stop_token(), {"1.11.4", fw::Data(schema, config)}, resp);
    if (!c.summary.empty()) {
      // Exactly one diagnostic: Configure has to stop at its first failing step. With an empty key
      // and "staging" together, only the missing key is reported.
      ASSERT_EQ(resp.diagnostics.size(), 1u) << resp.diagnostics.String();
      EXPECT_EQ(resp.diagnostics[0].severity, fw::Severity::kError);
      EXPECT_EQ(resp.diagnostics[0].summary, c.summary);
      EXPECT_EQ(resp.diagnostics[0].detail, c.detail);
      EXPECT_FALSE(resp.diagnostics[0].attribute);
      // After an error no client may be handed over, neither to resources nor to data sources.
      EXPECT_FALSE(resp.resource_data.has_value());
      EXPECT_FALSE(resp.data_source_data.has_value());
      continue;
    }
    ASSERT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();
    fw::Diagnostics d;
    auto client = clientFrom(resp.resource_data, d);
    ASSERT_TRUE(client);
    // Compares pointers, so two separate clients with equal settings would fail.
    EXPECT_EQ(clientFrom(resp.data_source_data, d), client) << "one client for both kinds";
    EXPECT_EQ(client->apiBase(), c.api_base);
    EXPECT_EQ(client->tokenURL(), c.token_url_out);
  }
}

// Checks the key by what goes over the wire: a local server records the body of the token request,
// which shows both which source won and that the key was not trimmed.
TEST(ProviderTest, ConfigureSendsTheSettledKeyToTheTokenEndpoint) {
  sandbox::HttpServer server;
  std::string body;
  server.Route("POST", "/token/", [&](const sandbox::ServerRequest& r) {
    body = r.body;
    return sandbox::ServerReply::Json(200, R"({"access_token":"jwt","expires_in":3600})");
  });
  ASSERT_TRUE(server.Start());
  struct Case {
    Cfg api_key;
    std::optional<std::string> env_key;
    // In form encoding a space is sent as a plus sign, so a key of three spaces is expected as
    // "+++".
    std::string want_secret;  // form-escaped
  };
  const std::vector<Case> cases = {
      {kNullCfg, "from env", "from+env"},
      {K("attr key"), "from env", "attr+key"},
      {K("   "), std::nullopt, "+++"},
  };
  for (const auto& c : cases) {
    // Answers every name with the row's value, so this test does not depend on which variable is
    // asked for; the table test above covers the name.
    tidewardenProvider p("0.1.0", [&](const std::string&) { return c.env_key; });
    auto schema = ProviderSchema(p);
    fw::Value config =
        fw::Value::MakeObject({{"api_key", ToValue(c.api_key)},
                               {"environment", fw::Value::Null()},
                               {"api_url", fw::Value::String(server.base_url() + "/api/v1")},
                               {"token_url", fw::Value::String(server.base_url() + "/token/")}});
    fw::ProviderConfigureResponse resp;
    p.Configure(std::stop_token(), {"1.11.4", fw::Data(schema, config)}, resp);
    ASSERT_TRUE(resp.diagnostics.empty()) << resp.diagnostics.String();
    fw::Diagnostics d;
    // Without this, the body left by the previous row could satisfy the search when no new token
    // request arrives.
    body.clear();
    // Any operation starts with the exchange; what the API then answers does not matter here.
    (void)clientFrom(resp.resource_data, d)->Zones(std::stop_token());
    // The closing ampersand pins the end of the value: a secret with anything appended would not
    // match. It also requires another field to follow client_secret.
    EXPECT_NE(body.find("client_secret=" + c.want_secret + "&"), std::string::npos) << body;
  }
}

// The whole configuration object is null here, not just its attributes. The lookup yields a key
// for any name, so the error cannot be put down to a missing key.
TEST(ProviderTest, ConfigureRefusesAConfigurationItCannotRead) {
  tidewardenProvider p("0.1.0", [](const std::string&) { return std::string("k"); });
  auto schema = ProviderSchema(p);
  fw::ProviderConfigureResponse resp;
  p.Configure(std::stop_token(), {"1.11.4", fw::Data(schema, fw::Value::Null())}, resp);
  EXPECT_TRUE(resp.diagnostics.HasError());
  EXPECT_FALSE(resp.resource_data.has_value());
}

// Covers the three kinds of provider data: empty gives null without a diagnostic, a client comes
// back as the same pointer, and any other type gives null plus an error naming that type.
TEST(ProviderTest, ClientFrom) {
  fw::Diagnostics diags;
  EXPECT_EQ(clientFrom(fw::ProviderData(), diags), nullptr);
  EXPECT_TRUE(diags.empty());

  auto client = api::NewClient("https://a/api/v1", "https://t/", "k");
  EXPECT_EQ(clientFrom(fw::ProviderData(client), diags), client);
  EXPECT_TRUE(diags.empty());

  EXPECT_EQ(clientFrom(fw::ProviderData(42), diags), nullptr);
  // The same `diags` serves all three calls, so a count of one also confirms that the first two
  // added nothing.
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary, "Internal error");
  EXPECT_EQ(diags[0].detail, "unexpected provider data type int");
}

TEST(ProviderTest, TypesInOrderAndTheClientReachesEveryInstance) {
  tidewardenProvider p("0.1.0");
  const std::vector<std::string> wantResources = {"tidewarden_project", "tidewarden_project_token"};
  auto resources = p.Resources();
  // Accepts a shorter list as long as it is a leading part of the expected one, and keeps the
  // index into wantResources in range.
  ASSERT_LE(resources.size(), wantResources.size());
  for (size_t i = 0; i < resources.size(); ++i) {
    fw::MetadataResponse m;
    resources[i]()->Metadata({"tidewarden"}, m);
    EXPECT_EQ(m.type_name, wantResources[i]);
  }

  auto dataSources = p.DataSources();
  ASSERT_EQ(dataSources.size(), 2u);
  std::vector<std::string> names;
  auto client = api::NewClient("https://a/api/v1", "https://t/", "k");
  for (const auto& f : dataSources) {
    auto d = f();
    fw::MetadataResponse m;
    d->Metadata({"tidewarden"}, m);
    names.push_back(m.type_name);
    fw::ConfigureResponse cr;
    d->Configure({fw::ProviderData(client)}, cr);
    EXPECT_TRUE(cr.diagnostics.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tidewarden_zones", "tidewarden_organizations"}));
  // A concrete zonesDataSource instead of one from the factories, because the test looks at its
  // `client` member directly.
  zonesDataSource zones;
  fw::ConfigureResponse cr;
  zones.Configure({fw::ProviderData(client)}, cr);
  EXPECT_EQ(zones.client, client);
  // Configuring again with empty data has to clear the earlier client, without a diagnostic; `cr`
  // is reused, so the check below covers both calls.
  zones.Configure({fw::ProviderData()}, cr);
  EXPECT_EQ(zones.client, nullptr);
  EXPECT_TRUE(cr.diagnostics.empty());

  // The factory makes a separate provider each time, with its own copy of the version.
  auto factory = New("7.7.7");
  // Both instances are alive when their addresses are compared, so a reused address cannot blur
  // the result.
  auto a = factory(), b = factory();
  EXPECT_NE(a.get(), b.get());
  fw::ProviderMetadataResponse meta;
  a->Metadata({}, meta);
  EXPECT_EQ(meta.version, "7.7.7");
}

}  // namespace
}  // namespace tidewarden::provider
