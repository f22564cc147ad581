/*
 * Copies the variable's value, so the result does not depend on getenv's storage.
 */
#include "base/env.h"

#include <cstdlib>

namespace tfplugin::base {

std::optional<std::string> ProcessGetenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tfplugin::base
