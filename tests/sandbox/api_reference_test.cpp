// The emulator held against the recorded API answers and request bodies of tests/testdata/api,
// over HTTP only: it answers with every member of the recorded answers, in the same JSON types,
// and accepts the recorded request bodies. The client's tests read the same files, so the two
// meet in a reference that neither of them wrote.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandbox/emulator.h"
#include "support/api_testdata.h"

namespace tidewarden::sandbox {
namespace {

using nlohmann::json;
using twtest::ApiTestdataJson;

// The JSON type as the client's reader tells them apart: an integer is an integer whatever
// its sign.
std::string TypeName(const json& v) {
  if (v.is_number_integer()) return "integer";
  return v.type_name();
}

// Every member of `recorded` is in `answer` with the same JSON type, recursively; each element
// of an answer's array is held against the recorded array's first element. Members the
// recording lacks are allowed: the client ignores members it does not know.
void ExpectShape(const json& recorded, const json& answer, const std::string& where) {
  ASSERT_EQ(TypeName(answer), TypeName(recorded)) << where << " in " << answer.dump();
  if (recorded.is_object()) {
    for (const auto& [name, value] : recorded.items()) {
      ASSERT_TRUE(answer.contains(name)) << where << "." << name << " missing in " << answer.dump();
      ExpectShape(value, answer[name], where + "." + name);
    }
  } else if (recorded.is_array()) {
    ASSERT_FALSE(recorded.empty()) << where << ": the recording holds no element to compare with";
    ASSERT_FALSE(answer.empty()) << where << ": the answer holds no element to compare";
    for (std::size_t i = 0; i < answer.size(); ++i) {
      ExpectShape(recorded[0], answer[i], where + "[" + std::to_string(i) + "]");
    }
  }
}

// Every member of a request body that the answered record holds took the body's value.
void ExpectTaken(const json& body, const json& record, const std::string& where) {
  for (const auto& [name, value] : body.items()) {
    if (record.contains(name)) {
      EXPECT_EQ(record[name], value) << where << "." << name;
    }
  }
}

class ApiReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sandbox_.Start(&error)) << error;
    http_ = std::make_unique<httplib::Client>(sandbox_.base_url());
    http_->set_connection_timeout(5);
    http_->set_read_timeout(10);
  }

  // One answer whose status must be `status`; its body as JSON.
  json Answer(const httplib::Result& r, int status) {
    EXPECT_TRUE(r) << httplib::to_string(r.error());
    if (!r) return json();
    EXPECT_EQ(r->status, status) << r->body;
    return json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  }

  json Exchange() {
    const std::string form =
        "client_id=zckoqntjdm-bex&client_secret=" + std::string(kDefaultApiKey) +
        "&grant_type=client_credentials&scope=profile+tidewarden_api";
    return Answer(http_->Post("/application/o/token/", form, "application/x-www-form-urlencoded"),
                  200);
  }

  json Call(const std::string& method, const std::string& path, int status,
            const json& body = nullptr) {
    const httplib::Headers auth = {{"Authorization", "Bearer " + jwt_}};
    const std::string target = "/api/v1" + path;
    if (method == "GET") return Answer(http_->Get(target, auth), status);
    if (method == "POST") {
      return Answer(http_->Post(target, auth, body.dump(), "application/json"), status);
    }
    return Answer(http_->Patch(target, auth, body.dump(), "application/json"), status);
  }

  Emulator sandbox_;
  std::unique_ptr<httplib::Client> http_;
  std::string jwt_;
};

TEST_F(ApiReferenceTest, AnswersAsRecordedAndAcceptsTheRecordedBodies) {
  const json token = Exchange();
  ExpectShape(ApiTestdataJson("answer_token_exchange.json"), token, "token exchange");
  ASSERT_TRUE(token.contains("access_token"));
  jwt_ = token["access_token"];

  const json zones = Call("GET", "/zones", 200);
  ExpectShape(ApiTestdataJson("answer_zones.json"), zones, "zones");
  const json orgs = Call("GET", "/organizations", 200);
  ExpectShape(ApiTestdataJson("answer_organizations.json"), orgs, "organizations");

  // The recorded ids are the recording's own: the project goes to an organization and an active
  // zone the emulator knows, and every other member is sent as recorded.
  std::string zone;
  for (const json& z : zones["zones"]) {
    if (z["status"] == "active") {
      zone = z["id"];
      break;
    }
  }
  ASSERT_FALSE(zone.empty()) << zones.dump();
  const std::string org = orgs["organizations"][0]["id"];
  json create = ApiTestdataJson("request_project_create.json");
  create["availability_zone_id"] = zone;

  const json project_ref = ApiTestdataJson("answer_project.json");
  const json created = Call("POST", "/organizations/" + org + "/projects", 201, create);
  ExpectShape(project_ref, created, "created project");
  ExpectTaken(create, created["project"], "created project");
  const std::string id = created["project"]["id"];

  const json got = Call("GET", "/projects/" + id, 200);
  ExpectShape(project_ref, got, "project");
  ExpectTaken(create, got["project"], "project");

  const json update = ApiTestdataJson("request_project_update.json");
  const json updated = Call("PATCH", "/projects/" + id, 200, update);
  ExpectTaken(update, updated["project"], "updated project");

  const json new_token = Call("POST", "/projects/" + id + "/tokens", 201,
                              ApiTestdataJson("request_token_create.json"));
  ExpectShape(ApiTestdataJson("answer_token_created.json"), new_token, "created token");

  const json tokens = Call("GET", "/projects/" + id + "/tokens", 200);
  ExpectShape(ApiTestdataJson("answer_tokens.json"), tokens, "tokens");
  for (const json& t : tokens["tokens"]) EXPECT_FALSE(t.contains("secret")) << t.dump();

  ExpectShape(ApiTestdataJson("answer_error.json"), Call("GET", "/projects/no-such-project", 404),
              "refusal");
}

}  // namespace
}  // namespace tidewarden::sandbox
