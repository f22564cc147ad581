// Writes the seed corpora under fuzz/corpus/<target>/ from the unit tests' vectors and from
// values of the provider's own schema types. Run by hand after a schema or message change:
//   cmake --build build --target tw-fuzz-seeds && build/fuzz/tw-fuzz-seeds fuzz/corpus
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/internal/msgpack.h"
#include "plugin/tls.h"
#include "tfplugin6.pb.h"
#include "types.h"

namespace {

namespace fs = std::filesystem;
namespace fw = tfplugin::framework;

fs::path root;

void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }

// A known value of `type`: every attribute set, lists of two elements.
fw::Value Sample(const fw::Type& type, bool withUnknown) {
  switch (type.kind()) {
    case fw::Type::Kind::kString:
      return fw::Value::String("p-1");
    case fw::Type::Kind::kNumber:
      return fw::Value::Number(30);
    case fw::Type::Kind::kBool:
      return fw::Value::Bool(true);
    case fw::Type::Kind::kList:
      return fw::Value::MakeList({Sample(type.element(), withUnknown), fw::Value::Null()});
    case fw::Type::Kind::kObject: {
      fw::Value::Object obj;
      bool first = true;
      for (const auto& [name, t] : type.attributes()) {
        obj.emplace(name, withUnknown && first ? fw::Value::Unknown() : Sample(t, withUnknown));
        first = false;
      }
      return fw::Value::MakeObject(std::move(obj));
    }
  }
  return fw::Value::Null();
}

std::string ToJSON(const fw::Value& v) {
  if (v.IsNull() || v.IsUnknown()) return "null";
  if (v.IsBool()) return v.AsBool() ? "true" : "false";
  if (v.IsNumber()) return std::to_string(v.AsNumber());
  if (v.IsString()) return "\"" + v.AsString() + "\"";
  std::string out;
  if (v.IsList()) {
    out = "[";
    for (const auto& e : v.AsList()) out += (out.size() > 1 ? "," : "") + ToJSON(e);
    return out + "]";
  }
  out = "{";
  for (const auto& [name, a] : v.AsObject()) {
    out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + ToJSON(a);
  }
  return out + "}";
}

std::string Msgpack(const fw::Value& v, const fw::Type& t) {
  fw::Diagnostics diags;
  return fw::EncodeMsgpack(v, t, diags).value_or("");
}

void ValueSeeds() {
  const auto& types = tidewarden::fuzz::FuzzTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    const std::string sel = Byte(static_cast<int>(i));
    const std::string n = std::to_string(i);
    for (bool unknown : {false, true}) {
      const fw::Value v = Sample(types[i], unknown);
      Write("msgpack_value", "type" + n + (unknown ? "-unknown" : "-known"),
            sel + Msgpack(v, types[i]));
      if (!unknown) Write("json_value", "type" + n, sel + ToJSON(v));
    }
    Write("msgpack_value", "type" + n + "-null", sel + Byte(0xc0));
  }
  // Number forms Terraform may send, against the plain number type (index 6).
  const std::string num = Byte(6);
  Write("msgpack_value", "number-float64", num + "\xcb\x40\x3e\x00\x00\x00\x00\x00\x00");
  Write("msgpack_value", "number-decimal-string",
        num +
            "\xa2"
            "30");
  Write("msgpack_value", "number-uint64", num + "\xcf\x7f\xff\xff\xff\xff\xff\xff\xff");
  Write("msgpack_value", "unknown-refined", num + "\xc7\x03\x0c\x81\x01\xc3");
  Write("json_value", "number-as-string", Byte(1) + R"({"retention_days":"7","id":"p"})");
  Write("json_value", "number-exponent", Byte(1) + R"({"retention_days":3e1})");
  Write("json_value", "unknown-attribute", Byte(1) + R"({"id":"p1","gone":{"x":[1,2]}})");
  Write("json_value", "fraction", Byte(1) + R"({"retention_days":1.5})");
}

void AnswerSeeds() {
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"zones", R"({"zones":[{"id":"z-1","name":"Zone 1","status":"active","provider":"p",)"
                R"("location_city":"Oslo","storage_type":"s3"}]})"},
      {"organizations",
       R"({"organizations":[{"id":"o-1","name":"Org","status":"active","role":"owner"}]})"},
      {"project",
       R"({"project":{"id":"p-1","name":"n","status":"active","organization_id":"o-1",)"
       R"("availability_zone_id":"z-1","alert_email":null,"billing_reference":"b",)"
       R"("immutable_storage":true,"retention_days":30,"created_at":"2024-01-01T00:00:00Z"}})"},
      {"tokens",
       R"({"tokens":[{"id":"t-1","type":"write","operating_system":"linux","is_active":true,)"
       R"("created_at":"2024-01-01T00:00:00Z"}]})"},
      {"token", R"({"token":{"id":"t-1","type":"write","secret":"s3cr\u00e9t"}})"},
      {"error", R"({"error":"not_found","detail":"x"})"},
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    Write("api_answer", answers[i].first, Byte(static_cast<int>(i)) + answers[i].second);
  }
  Write("api_answer", "case-folded-names", Byte(2) + R"({"PROJECT":{"ID":"p","\u212aey":1}})");
  Write("token_answer", "bearer",
        R"({"access_token":"eyJhbGciOiJIUzI1NiJ9.e30.x","token_type":"Bearer","expires_in":300})");
  Write("token_answer", "no-lifetime", R"({"access_token":"a"})");
  Write("token_answer", "wrong-type", R"({"access_token":1,"expires_in":"300"})");
}

void HttpSeeds() {
  // URLs: the shapes whose reading once differed between the connect target and the proxy.
  Write("url", "userinfo", "https://user:p%40ss@api.example.test/v1?x=1#frag");
  Write("url", "userinfo-at-and-slash", "https://us@er:pa/ss@host/path");
  Write("url", "ipv6-port", "http://[::1]:8080/x");
  Write("url", "ipv6-zone", "http://[fe80::1%25en0]:8080/");
  Write("url", "ipv6-unclosed", "http://[::1");
  Write("url", "odd-query-fragment", "http://host#f?q");
  Write("url", "force-query", "http://host/p?a?b");
  Write("url", "upper-scheme", "HTTPS://API.Example.TEST/Zones");
  Write("url", "bad-escape", "http://host/a%2");
  Write("url", "host-escape", "http://h%41st/");
  Write("url", "no-host", "http:/x://y/");
  Write("url", "empty-host", "http:///path");
  Write("url", "opaque", "http:x");
  Write("url", "relative", "../up?q=2#f");
  Write("url", "scheme-relative", "//elsewhere.test/p");
  Write("url", "colon-segment", "cache_object:foo/bar");
  Write("url", "control", "http://x/a\nb");
  Write("url", "proxy-without-scheme", "user:secret@proxy:3128");
  Write("url", "dot-segments", "a/./b/../../c");
  // Answers that break the framing rules.
  Write("http_answer", "duplicate-length",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello");
  Write("http_answer", "signed-length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello");
  Write("http_answer", "chunk-size-overflow",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
        "chunked\r\n\r\n10000000000000000\r\nhello\r\n0\r\n\r\n");
  Write("http_answer", "gzip-chunked",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  Write("http_answer", "space-before-colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello");
  Write("http_answer", "switching-protocols",
        "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::string interims;
  for (int i = 0; i < 6; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  Write("http_answer", "six-interim", interims + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Write("http_answer", "escape-in-header", "HTTP/1.1 200 OK\r\nX-Evil: \x1b[2J\r\n\r\n");
  Write("http_answer", "trailer-unended",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n");
}

void CommandLineSeeds() {
  const std::vector<std::string> lines = {
      "-debug",
      "--debug=true",
      std::string("-debug\0word\0-x", 14),
      "-h",
      "-verbose",
      std::string("--\0-debug", 9),
      "-debug=nonsense",
      "---debug",
      std::string("-debug\0-Debug", 13),
  };
  for (size_t i = 0; i < lines.size(); ++i) Write("flags", "args" + std::to_string(i), lines[i]);

  auto identity = tfplugin::plugin::GenerateServerIdentity(std::chrono::system_clock::now());
  if (identity.ok()) Write("plugin_env", "client-cert", Byte(0) + identity.value().certificate_pem);
  Write("plugin_env", "not-pem", Byte(0) + "-----BEGIN CERTIFICATE-----\nAAAA\n");
  Write("plugin_env", "ports",
        Byte(1) + std::string("10000\0"
                              "25000",
                              11));
  Write("plugin_env", "ports-reversed",
        Byte(1) + std::string("25000\0"
                              "10000",
                              11));
  Write("plugin_env", "port-only-min", Byte(1) + "65536");
}

// One call of the protocol target's input format.
template <class M>
std::string Call(int selector, const M& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return Byte(selector) + Byte(static_cast<int>(bytes.size() >> 8)) +
         Byte(static_cast<int>(bytes.size() & 0xff)) + bytes;
}

void ProtocolSeeds() {
  namespace p6 = tfplugin6;
  const auto& types = tidewarden::fuzz::FuzzTypes();
  const fw::Type& providerType = types[0];
  const fw::Type& projectType = types[1];
  const fw::Type& tokenType = types[2];

  p6::ConfigureProvider::Request configure;
  configure.set_terraform_version("1.11.4");
  configure.mutable_config()->set_msgpack(
      Msgpack(fw::Value::MakeObject({{"api_key", fw::Value::String("k")},
                                     {"environment", fw::Value::String("dev")},
                                     {"api_url", fw::Value::Null()},
                                     {"token_url", fw::Value::Null()}}),
              providerType));
  const std::string configured = Call(7, configure);

  fw::Value project = Sample(projectType, false);
  p6::PlanResourceChange::Request plan;
  plan.set_type_name("tidewarden_project");
  plan.mutable_proposed_new_state()->set_msgpack(Msgpack(project, projectType));
  plan.mutable_config()->set_msgpack(Msgpack(project, projectType));
  plan.mutable_prior_state()->set_msgpack(Msgpack(fw::Value::Null(), projectType));

  p6::ApplyResourceChange::Request apply;
  apply.set_type_name("tidewarden_project");
  apply.mutable_planned_state()->set_msgpack(Msgpack(project, projectType));
  apply.mutable_config()->set_msgpack(Msgpack(project, projectType));
  apply.mutable_prior_state()->set_msgpack(Msgpack(fw::Value::Null(), projectType));

  p6::ApplyResourceChange::Request destroy;
  destroy.set_type_name("tidewarden_project_token");
  destroy.mutable_prior_state()->set_msgpack(Msgpack(Sample(tokenType, false), tokenType));
  destroy.mutable_planned_state()->set_msgpack(Msgpack(fw::Value::Null(), tokenType));

  p6::ReadResource::Request read;
  read.set_type_name("tidewarden_project");
  read.mutable_current_state()->set_msgpack(Msgpack(project, projectType));

  p6::ImportResourceState::Request import;
  import.set_type_name("tidewarden_project");
  import.set_id("p-1");

  p6::ReadDataSource::Request zones;
  zones.set_type_name("tidewarden_zones");
  zones.mutable_config()->set_msgpack(Msgpack(NullObject(types[3]), types[3]));

  p6::UpgradeResourceState::Request upgrade;
  upgrade.set_type_name("tidewarden_project");
  upgrade.mutable_raw_state()->set_json(ToJSON(project));

  p6::ValidateResourceConfig::Request validate;
  validate.set_type_name("tidewarden_project_token");
  validate.mutable_config()->set_msgpack(Msgpack(Sample(tokenType, true), tokenType));

  p6::ValidateProviderConfig::Request validateProvider;
  *validateProvider.mutable_config() = configure.config();

  // Found by fuzzing: a msgpack string that is not UTF-8, quoted in the diagnostic.
  p6::ValidateResourceConfig::Request badNumber;
  badNumber.set_type_name("tidewarden_project");
  badNumber.mutable_config()->set_msgpack("\x81\xaeretention_days\xa1\xff");
  Write("protocol", "number-text-not-utf8", Call(3, badNumber));
  Write("protocol", "schema", Call(1, p6::GetProviderSchema::Request()));
  Write("protocol", "metadata-then-functions",
        Call(0, p6::GetMetadata_::Request()) + Call(13, p6::GetFunctions::Request()) +
            Call(6, p6::GetResourceIdentitySchemas::Request()));
  Write("protocol", "validate", Call(2, validateProvider) + Call(3, validate));
  Write("protocol", "create", configured + Call(9, plan) + Call(10, apply));
  Write("protocol", "read-import", configured + Call(8, read) + Call(11, import));
  Write("protocol", "destroy-token", configured + Call(10, destroy));
  Write("protocol", "data-source", configured + Call(12, zones));
  Write("protocol", "upgrade", Call(5, upgrade));
  Write("protocol", "unconfigured-read", Call(8, read) + Call(12, zones));
  Write("protocol", "stop-during",
        configured + Call(14, p6::StopProvider::Request()) + Call(10, apply));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw-fuzz-seeds CORPUS_DIR\n");
    return 2;
  }
  root = argv[1];
  ValueSeeds();
  AnswerSeeds();
  HttpSeeds();
  CommandLineSeeds();
  ProtocolSeeds();
  return 0;
}
