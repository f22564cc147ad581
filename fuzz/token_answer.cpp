// The identity provider's token answer as the client reads it: at most 1 MiB, parsed by the
// API's JSON rules into the access token and its lifetime.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/json.h"
#include "provider/api/client.h"
#include "provider/api/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = tfplugin::base;
  namespace net = tfplugin::net;
  constexpr std::size_t kTokenBodyLimit = 1u << 20;  // the client's cap on a token answer
  std::string_view body(reinterpret_cast<const char*>(data), size);
  body = body.substr(0, kTokenBodyLimit);
  tidewarden::provider::api::tokenResponse answer;
  base::Status st = net::DecodeJson(body, answer);
  if (!st.ok() && st.error().kind() != base::ErrorKind::kJSON) std::abort();
  return 0;
}
