/*
 * Breaks request text into pieces that can be compared, and produces random identifiers, random
 * secrets and digests. SplitPath decodes a target into the segments that MatchesRoute then checks
 * against a route's shape. Both random generators draw on one OpenSSL helper that ends the process
 * on failure, so neither reports an error. The functions keep no state of their own between calls.
 */
#include "sandbox/util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"

namespace tidewarden::sandbox {
namespace {

void RandomBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // Without randomness ids and secrets would repeat; nothing sensible can go on.
    std::fputs("tidewarden-sandbox: no random bytes available\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return tfplugin::base::AsciiLower(t);
}

bool SplitPath(std::string_view target, std::vector<std::string>* segments) {
  segments->clear();
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    // The cut at raw slashes comes before decoding, so "/a%2Fb/c" gives {"a/b", "c"}; decoding
    // first would give three segments.
    std::optional<std::string> segment =
        tfplugin::base::PercentDecodeStrict(path.substr(0, slash), false);
    // Segments decoded before the bad one stay in the vector, so its contents count only after a
    // true result.
    if (!segment) return false;
    segments->push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

bool IsUnder(std::string_view path, std::string_view base) {
  // A matching prefix means path is at least as long as base, so once equal sizes are ruled out
  // the index is in range.
  return path.substr(0, base.size()) == base &&
         (path.size() == base.size() || path[base.size()] == '/');
}

bool MatchesRoute(const std::vector<std::string>& segments,
                  std::initializer_list<const char*> shape) {
  if (segments.size() != shape.size()) return false;
  std::size_t i = 0;
  for (const char* piece : shape) {
    // The wildcard is a null pointer and must be tested first, because comparing a string with
    // null is undefined.
    if (piece != kAnySegment && segments[i] != piece) return false;
    ++i;
  }
  return true;
}

std::string RandomUuid() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // Byte 6 gets version 4 in its high half and byte 8 the variant bits 10 on top: 0xFF becomes
  // 0x4F and 0xBF. The other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string RandomBase64Url(std::size_t byte_count) {
  std::string bytes(byte_count, '\0');
  if (byte_count > 0) RandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), byte_count);
  return tfplugin::base::EncodeBase64Url(bytes);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace tidewarden::sandbox
