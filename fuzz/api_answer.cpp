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

// The answers' envelopes, as the client's operations read them.
struct Zones {
  std::vector<tw::Zone> zones;
};
struct Organizations {
  std::vector<tw::Organization> organizations;
};
struct OneProject {
  std::optional<tw::Project> project;
};
struct Tokens {
  std::vector<tw::TokenMeta> tokens;
};
struct OneToken {
  std::optional<tw::CreatedToken> token;
};

base::Status ReadJson(const net::JsonValue& v, Zones& out) {
  return net::ReadObject(v, out, net::MakeField("zones", &Zones::zones));
}
base::Status ReadJson(const net::JsonValue& v, Organizations& out) {
  return net::ReadObject(v, out, net::MakeField("organizations", &Organizations::organizations));
}
base::Status ReadJson(const net::JsonValue& v, OneProject& out) {
  return net::ReadObject(v, out, net::MakeField("project", &OneProject::project));
}
base::Status ReadJson(const net::JsonValue& v, Tokens& out) {
  return net::ReadObject(v, out, net::MakeField("tokens", &Tokens::tokens));
}
base::Status ReadJson(const net::JsonValue& v, OneToken& out) {
  return net::ReadObject(v, out, net::MakeField("token", &OneToken::token));
}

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
      Decode<Zones>(body);
      break;
    case 1:
      Decode<Organizations>(body);
      break;
    case 2:
      Decode<OneProject>(body);
      break;
    case 3:
      Decode<Tokens>(body);
      break;
    case 4:
      Decode<OneToken>(body);
      break;
    default:
      Decode<tw::errorBody>(body);  // the body of a refused request
      break;
  }
  return 0;
}
