// The provider's private data of one resource object: what it must remember about the object
// beyond its attributes, such as which values it holds on the configuration's word alone.
// Terraform keeps the bytes beside the object's state without looking into them and hands them
// back with every later read, plan and apply of that object; a new object (a create, the create
// half of a replacement) starts without any.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "framework/diagnostics.h"

namespace tfplugin::framework {

// Text values by key. Plain value type; not synchronised: each operation owns its own.
class PrivateState {
 public:
  PrivateState() = default;

  // The bytes Terraform holds: empty for none, else a JSON object whose members are strings
  // (what Encode writes). Anything else is an error diagnostic and nullopt.
  static std::optional<PrivateState> Decode(const std::string& bytes, Diagnostics& diags);
  // The bytes to hand Terraform: empty when no key is set.
  std::string Encode() const;

  std::optional<std::string> Get(const std::string& key) const;
  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  void Set(const std::string& key, std::string value) { values_[key] = std::move(value); }
  void Remove(const std::string& key) { values_.erase(key); }
  bool empty() const { return values_.empty(); }

  friend bool operator==(const PrivateState&, const PrivateState&) = default;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace tfplugin::framework
