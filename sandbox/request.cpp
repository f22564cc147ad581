/*
 * Builds requests and replies, looks up headers without regard to case, and turns JSON values into
 * reply bodies. JsonReply runs its value through WriteJson and hands the text to
 * ServerReply::Json.
 */
#include "sandbox/request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "sandbox/util.h"

namespace tidewarden::sandbox {

ServerRequest ServerRequest::For(std::string method, std::string target, HeaderList headers,
                                 std::string body) {
  ServerRequest r;
  r.method = std::move(method);
  // Only the first '?' splits: "/a?b=1?c" gives the path "/a" and the query "b=1?c". Without one,
  // the path is the whole target.
  const std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  // Moved only now, since path and query are cut from it above.
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (tfplugin::base::EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t ServerRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return tfplugin::base::EqualsIgnoreCase(h.first, name);
  }));
}

ServerReply ServerReply::Json(int status, std::string body) {
  ServerReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string WriteJson(const nlohmann::ordered_json& value) {
  // The default error handler would throw on invalid UTF-8. The false leaves non-ASCII characters
  // unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ServerReply JsonReply(int status, const nlohmann::ordered_json& value) {
  return ServerReply::Json(status, WriteJson(value));
}

}  // namespace tidewarden::sandbox
