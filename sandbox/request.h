// One HTTP request as the emulator received it and the answer it gives: the one pair of types
// the server, the API and the control endpoints speak.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewarden::sandbox {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as received. Paths keep their percent-escapes exactly as sent.
struct ServerRequest {
  std::string method;
  std::string target;  // the raw request target: path and query
  std::string path;    // target without the query
  std::string query;   // raw query, without "?"
  HeaderList headers;  // as received
  std::string body;
  int remote_port = -1;               // the client's port: one per TCP connection
  std::vector<std::string> captures;  // the route pattern's groups, matched against `path`

  // A request for `target`, its path and query split off.
  static ServerRequest For(std::string method, std::string target, HeaderList headers = {},
                           std::string body = "");

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct ServerReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;  // extra headers, e.g. Location

  static ServerReply Json(int status, std::string body);
};

// Compact JSON text of `value`, invalid UTF-8 in its strings replaced by U+FFFD.
std::string WriteJson(const nlohmann::ordered_json& value);
// An answer of `status` with `value` as its JSON body.
ServerReply JsonReply(int status, const nlohmann::ordered_json& value);

}  // namespace tidewarden::sandbox
