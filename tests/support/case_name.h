// Names for parameterised cases built from command-line arguments.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace twtest {

// Test names that survive every test runner: the arguments, with anything but letters, digits,
// "-", "=" and "_" shown as "?".
inline std::string CaseName(const std::vector<std::string>& args) {
  if (args.empty()) return "(none)";
  std::string name;
  for (const std::string& arg : args) {
    if (!name.empty()) name += ' ';
    if (arg.empty()) name += "(empty)";
    for (char c : arg) {
      bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '=' || c == '_';
      name += plain ? c : '?';
    }
  }
  return name;
}

}  // namespace twtest
