// The JSON form of a value (stored state and the JSON alternative of a dynamic value), decoded
// against a type. Input: one byte choosing the type, then the JSON text. A decoded value must
// fit its type and survive the msgpack round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/internal/json_state.h"
#include "framework/internal/msgpack.h"
#include "types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fw = tfplugin::framework;
  if (size == 0) return 0;
  const fw::Type& type = tidewarden::fuzz::FuzzType(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  fw::Diagnostics diags;
  std::optional<fw::Value> value = fw::DecodeJSON(text, type, diags);
  if (value.has_value() != !diags.HasError()) std::abort();
  if (!value) return 0;
  if (!fw::Conforms(*value, type)) std::abort();

  std::optional<std::string> encoded = fw::EncodeMsgpack(*value, type, diags);
  if (!encoded) std::abort();
  std::optional<fw::Value> again = fw::DecodeMsgpack(*encoded, type, diags);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
