// The environment as a seam: code that reads variables takes a Getenv, so tests hand it a map
// instead of changing the process's environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tfplugin::base {

// Looks up one variable; nullopt when it is unset (an empty value is a value).
using Getenv = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment. Thread-safe as long as nothing changes the environment.
std::optional<std::string> ProcessGetenv(const char* name);

}  // namespace tfplugin::base
