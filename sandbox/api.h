// The emulated management API and token endpoint as a pure function from one HTTP request to one
// answer. No sockets: the server glue (emulator.h) feeds it, and tests can call it directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/auth.h"
#include "sandbox/request.h"
#include "sandbox/store.h"

namespace tidewarden::sandbox {

inline constexpr std::string_view kApiBasePath = "/api/v1";
inline constexpr std::string_view kTokenPath = "/application/o/token/";

// A project as the API writes it: the JSON text {"project": {...}}.
std::string ProjectAnswer(const Project& project);

// Holds references to the store and the identity side; both must outlive it. Handle is
// thread-safe since both of them are.
class Api {
 public:
  Api(Store& store, Auth& auth) : store_(store), auth_(auth) {}

  // True when the target's path is the token endpoint or lies under the API base path.
  static bool Serves(std::string_view target);

  // Answers one request. Every refusal is a JSON body {"error": "<code>"}.
  ServerReply Handle(const ServerRequest& request) const;

 private:
  ServerReply HandleToken(const ServerRequest& request) const;
  ServerReply HandleApi(const ServerRequest& request, const std::vector<std::string>& route) const;

  Store& store_;
  Auth& auth_;
};

}  // namespace tidewarden::sandbox
