// The API's JSON: readers of its answers (the records of records.h, the token endpoint's answer,
// the body of a refused request) and writers of its request bodies. Only client.cpp, the tests
// and the fuzz targets include this; the resource and data-source types see records, never JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/json.h"
#include "provider/api/records.h"

namespace tidewarden::provider::api {

using tfplugin::base::Status;

// The token endpoint's answer as far as it is read.
struct tokenResponse {
  std::string AccessToken;     // access_token
  std::int64_t ExpiresIn = 0;  // expires_in
};

// The body of a refused API request as far as it is read.
struct errorBody {
  std::string Error;  // error
};

// The operations' answers: an envelope of which one member is read, the rest ignored.
struct zonesEnvelope {
  std::vector<Zone> Zones;  // zones
};
struct organizationsEnvelope {
  std::vector<Organization> Organizations;  // organizations
};
struct projectEnvelope {
  std::optional<::tidewarden::provider::api::Project> Project;  // project
};
struct tokensEnvelope {
  std::vector<TokenMeta> Tokens;  // tokens
};
struct tokenEnvelope {
  std::optional<CreatedToken> Token;  // token
};

// Readers by the API's rules: case-insensitive member names, strict types, unknown members
// ignored.
Status ReadJson(const tfplugin::net::JsonValue& v, Zone& out);
Status ReadJson(const tfplugin::net::JsonValue& v, Organization& out);
Status ReadJson(const tfplugin::net::JsonValue& v, Project& out);
Status ReadJson(const tfplugin::net::JsonValue& v, TokenMeta& out);
Status ReadJson(const tfplugin::net::JsonValue& v, CreatedToken& out);
Status ReadJson(const tfplugin::net::JsonValue& v, tokenResponse& out);
Status ReadJson(const tfplugin::net::JsonValue& v, errorBody& out);
Status ReadJson(const tfplugin::net::JsonValue& v, zonesEnvelope& out);
Status ReadJson(const tfplugin::net::JsonValue& v, organizationsEnvelope& out);
Status ReadJson(const tfplugin::net::JsonValue& v, projectEnvelope& out);
Status ReadJson(const tfplugin::net::JsonValue& v, tokensEnvelope& out);
Status ReadJson(const tfplugin::net::JsonValue& v, tokenEnvelope& out);

// Request bodies as compact JSON, members in ascending order of their names. An optional member
// of a creation that holds nothing is left out; UpdateProjectRequest sends it as null.
std::string WriteJson(const CreateProjectRequest& r);
std::string WriteJson(const UpdateProjectRequest& r);
std::string WriteJson(const CreateTokenRequest& r);

}  // namespace tidewarden::provider::api
