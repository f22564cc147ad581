/*
 * Turns a map of strings into JSON bytes and back. Decode fills a local object and returns it only
 * if every member is a string, so one bad member discards the others too. Encode gives no bytes
 * for an empty map, which Decode reads back as an empty state.
 */
#include "framework/private_state.h"

#include <nlohmann/json.hpp>

namespace tfplugin::framework {

std::optional<PrivateState> PrivateState::Decode(const std::string& bytes, Diagnostics& diags) {
  PrivateState out;
  if (bytes.empty()) return out;
  // With exceptions off, malformed text yields a discarded value; that is not an object, so it
  // takes the same error path as a wrong shape.
  const nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  bool valid = j.is_object();
  if (valid) {
    for (const auto& [key, value] : j.items()) {
      if (!value.is_string()) {
        valid = false;
        break;
      }
      out.values_[key] = value.get<std::string>();
    }
  }
  if (!valid) {
    // Only this provider writes these bytes; guessing at a meaning could undo what they record.
    diags.AddError("Invalid Private State",
                   "The private data Terraform holds for this resource is not in the form this "
                   "provider writes. This is a fault in the provider or in the stored state; "
                   "please report it.");
    return std::nullopt;
  }
  return out;
}

std::string PrivateState::Encode() const {
  if (values_.empty()) return "";
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : values_) j[key] = value;
  return j.dump();
}

std::optional<std::string> PrivateState::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tfplugin::framework
