// Small helpers the emulator's parts share: media types, path routing, randomness and digests.
// Nothing here knows the API; text helpers every floor shares (case-blind compare, percent and
// base64 forms) come from src/base.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tidewarden::sandbox {

// The media type of a Content-Type value, lower case, without parameters or blanks.
std::string MediaType(std::string_view content_type);

// Splits a path (a raw target's query is ignored) into its segments, percent-decoding each one on
// its own, so "%2F" stays inside its segment. The leading "/" opens the first segment; "/a/" gives
// {"a", ""}. False on a malformed escape or a path not starting with "/".
bool SplitPath(std::string_view target, std::vector<std::string>* segments);

// True when `path` is `base` itself or lies below it ("/api/v1" holds "/api/v1/zones", not
// "/api/v10").
bool IsUnder(std::string_view path, std::string_view base);

// Stands in a route's shape for one segment of any value (an id).
inline constexpr const char* kAnySegment = nullptr;

// True when `segments` has exactly the shape's length and every fixed piece of it.
bool MatchesRoute(const std::vector<std::string>& segments,
                  std::initializer_list<const char*> shape);

std::string RandomUuid();                             // version 4, lower case
std::string RandomBase64Url(std::size_t byte_count);  // unpadded
std::string Sha256Hex(std::string_view data);         // lower-case hex

}  // namespace tidewarden::sandbox
