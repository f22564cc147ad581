// Terraform's msgpack form of a dynamic value, decoded against a type. Input: one byte choosing
// the type, then the message bytes. A decoded value must encode and decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/internal/msgpack.h"
#include "types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fw = tfplugin::framework;
  if (size == 0) return 0;
  const fw::Type& type = tidewarden::fuzz::FuzzType(data[0]);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  fw::Diagnostics diags;
  std::optional<fw::Value> value = fw::DecodeMsgpack(bytes, type, diags);
  if (value.has_value() != !diags.HasError()) std::abort();  // an outcome and its diagnostics
  if (!value) return 0;

  std::optional<std::string> encoded = fw::EncodeMsgpack(*value, type, diags);
  if (!encoded) std::abort();  // what was decoded against a type fits it
  std::optional<fw::Value> again = fw::DecodeMsgpack(*encoded, type, diags);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
