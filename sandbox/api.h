// The emulated management API and token endpoint as a pure function from one HTTP request to one
// answer. No sockets: the server glue (emulator.h) feeds it, and tests can call it directly.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth.h"
#include "store.h"

namespace tidewarden::sandbox {

inline constexpr std::string_view kApiBasePath = "/api/v1";
inline constexpr std::string_view kTokenPath = "/application/o/token/";

// One request as it came off the wire.
struct HttpCall {
  std::string method;
  std::string target;  // raw request target: percent-escaped path, optionally "?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without regard to case), or "" when there is none.
  std::string Header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;  // JSON text, or empty (204)
  std::string content_type;
};

// Splits the path part of a raw target into its segments, percent-decoding each one on its own,
// so "%2F" stays inside its segment. The leading "/" opens the first segment; "/a/" gives
// {"a", ""}. Returns false on a malformed escape.
bool SplitPath(std::string_view target, std::vector<std::string>* segments);

// Decodes "%XX" escapes, and "+" as a space when `plus_is_space`. False on a malformed escape.
bool DecodeEscapes(std::string_view in, bool plus_is_space, std::string* out);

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
  HttpReply Handle(const HttpCall& call) const;

 private:
  HttpReply HandleToken(const HttpCall& call) const;
  HttpReply HandleApi(const HttpCall& call, const std::vector<std::string>& route) const;

  Store& store_;
  Auth& auth_;
};

}  // namespace tidewarden::sandbox
