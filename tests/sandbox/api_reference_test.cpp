// The emulator held against the recorded API answers and request bodies of tests/testdata/api,
// over HTTP only: every answer of every operation carries exactly the members of its recorded
// answer (none missing, none extra, each record of a list alike), in the same JSON types, and
// the recorded request bodies are accepted. The client's tests read the same files, so the two
// meet in a reference that neither of them wrote.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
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

std::set<std::string> Members(const json& object) {
  std::set<std::string> names;
  for (const auto& [name, value] : object.items()) names.insert(name);
  return names;
}

// `answer` has exactly the members of `recorded`, recursively, each of the same JSON type; a
// null stands for an absent value of any type (the recording holds a value for every nullable
// member). Each element of an answer's array is held against the recorded array's first one.
void ExpectShape(const json& recorded, const json& answer, const std::string& where) {
  if (answer.is_null() && !recorded.is_object() && !recorded.is_array()) return;
  ASSERT_EQ(TypeName(answer), TypeName(recorded)) << where << " in " << answer.dump();
  if (recorded.is_object()) {
    ASSERT_EQ(Members(answer), Members(recorded)) << where << " in " << answer.dump();
    for (const auto& [name, value] : recorded.items()) {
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
    if (method == "DELETE") return Answer(http_->Delete(target, auth), status);
    if (method == "POST" && body.is_null()) return Answer(http_->Post(target, auth), status);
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
  ExpectShape(project_ref, updated, "updated project");
  ExpectTaken(update, updated["project"], "updated project");

  const json new_token = Call("POST", "/projects/" + id + "/tokens", 201,
                              ApiTestdataJson("request_token_create.json"));
  ExpectShape(ApiTestdataJson("answer_token_created.json"), new_token, "created token");
  // A second token without limits: a listed token carries no member for them either way.
  Call("POST", "/projects/" + id + "/tokens", 201,
       json{{"type", "read"}, {"operating_system", "Windows"}});

  const json tokens = Call("GET", "/projects/" + id + "/tokens", 200);
  ExpectShape(ApiTestdataJson("answer_tokens.json"), tokens, "tokens");
  ASSERT_EQ(tokens["tokens"].size(), 2u);

  // The answer to a token's deletion carries nothing at all.
  const httplib::Headers auth = {{"Authorization", "Bearer " + jwt_}};
  auto deleted = http_->Delete(
      "/api/v1/projects/" + id + "/tokens/" + new_token["token"]["id"].get<std::string>(), auth);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(deleted->body.empty()) << deleted->body;

  // The description leaves the close answer unsaid and the client does not read it; the
  // emulator answers the closed project, as a project record like any other.
  ExpectShape(project_ref, Call("POST", "/projects/" + id + "/close", 200), "closed project");

  // Refusals, of the API and of the token endpoint alike.
  const json error_ref = ApiTestdataJson("answer_error.json");
  ExpectShape(error_ref, Call("GET", "/projects/no-such-project", 404), "not found");
  ExpectShape(error_ref, Call("PATCH", "/projects/" + id, 400, "not an object"), "bad body");
  jwt_ = "not-a-jwt";
  ExpectShape(error_ref, Call("GET", "/zones", 401), "unauthenticated");
  ExpectShape(error_ref,
              Answer(http_->Post("/application/o/token/",
                                 "client_id=zckoqntjdm-bex&client_secret=x"
                                 "&grant_type=client_credentials",
                                 "application/x-www-form-urlencoded"),
                     401),
              "refused key");
}

}  // namespace
}  // namespace tidewarden::sandbox
