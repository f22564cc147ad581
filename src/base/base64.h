// Base64 (RFC 4648, the standard alphabet) without line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tfplugin::base {

// The base64 form of `bytes`, with '=' padding unless `pad` is false.
std::string EncodeBase64(std::string_view bytes, bool pad = true);

// The base64url form of `bytes` (RFC 4648 section 5: '-' and '_'), unpadded, as JWTs use it.
std::string EncodeBase64Url(std::string_view bytes);

// The bytes `text` encodes, padded or not; nullopt for a character outside the alphabet or a
// length no encoding produces.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace tfplugin::base
