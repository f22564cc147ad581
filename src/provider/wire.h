// The client's readers of the API's JSON answers: the records of client.h, the token endpoint's
// answer and the body of a refused request. Only client.cpp and the fuzz targets include this;
// the resource and data-source types see records, never JSON.
#pragma once

#include <cstdint>
#include <string>

#include "net/json.h"
#include "provider/client.h"

namespace tidewarden::provider {

// The token endpoint's answer as far as it is read.
struct tokenResponse {
  std::string AccessToken;     // access_token
  std::int64_t ExpiresIn = 0;  // expires_in
};

// The body of a refused API request as far as it is read.
struct errorBody {
  std::string Error;  // error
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

}  // namespace tidewarden::provider
