// A management API answer body as the client reads it: at most the 4 MiB the HTTP layer keeps,
// parsed by the API's JSON rules into one of the answer records. Input: one byte choosing the
// record, then the body.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "net/json.h"
#include "provider/api/client.h"
#include "provider/api/wire.h"

namespace {

namespace base = tfplugin::base;
namespace net = tfplugin::net;
namespace tw = tidewarden::provider::api;

constexpr std::size_t kAPIBodyLimit = 4u << 20;  // the client's cap on an answer body

template <class T>
void Decode(std::string_view body) {
  T target;
  base::Status st = net::DecodeJson(body, target);
  if (!st.ok() && st.error().kind() != base::ErrorKind::kJSON) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  body = body.substr(0, kAPIBodyLimit);
  switch (data[0] % 6) {
    case 0:
      Decode<tw::zonesEnvelope>(body);
      break;
    case 1:
      Decode<tw::organizationsEnvelope>(body);
      break;
    case 2:
      Decode<tw::projectEnvelope>(body);
      break;
    case 3:
      Decode<tw::tokensEnvelope>(body);
      break;
    case 4:
      Decode<tw::tokenEnvelope>(body);
      break;
    default:
      Decode<tw::errorBody>(body);  // the body of a refused request
      break;
  }
  return 0;
}
