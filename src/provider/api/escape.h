// The escaping the API's requests need: one URL path segment, one form value.
#pragma once

#include <string>
#include <string_view>

namespace tidewarden::provider::api {

// Escapes one path segment: unreserved characters and "$&+:=@" stand, every other byte is %XX.
std::string EscapePathSegment(std::string_view s);
// application/x-www-form-urlencoded escaping of one name or value (space as "+").
std::string EscapeFormValue(std::string_view s);

}  // namespace tidewarden::provider::api
