/*
 * Parses boolean command-line options and prints their usage text. Options are registered first
 * through Bool, which hands out a pointer; Parse later writes through the same storage, so callers
 * read the outcome there. Parsing stops at the first argument that is not an option, and what
 * remains is kept as the rest. Errors and help requests print the usage to the given stream and
 * end parsing early.
 */
#include "base/flags.h"

#include <array>
#include <ostream>

#include "base/quote.h"

namespace tfplugin::base {

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

bool* FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  Flag& flag = flags_[name];
  flag.usage = std::move(usage);
  flag.default_value = default_value;
  // The bool has its own heap allocation, so the returned pointer does not depend on where the
  // Flag lives. Register a name once: a second call replaces this bool and invalidates the earlier
  // pointer.
  flag.value = std::make_unique<bool>(default_value);
  return flag.value.get();
}

FlagParseResult FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
  auto fail = [&](const std::string& message) {
    out << message << "\n";
    PrintUsage(out);
    return FlagParseResult::kError;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty string counts as an ordinary argument and ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is itself consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Only the first '=' splits, so "-x=a=b" has the name "x" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a program can register its own "help" or "h".
      if (name == "help" || name == "h") {
        PrintUsage(out);
        return FlagParseResult::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A bare option never takes the next argument: in "-v false", v becomes true and "false"
    // starts the rest.
    if (!value) {
      *it->second.value = true;
      continue;
    }
    std::optional<bool> parsed = ParseBool(*value);
    if (!parsed) {
      return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
    }
    *it->second.value = *parsed;
  }
  // Reached only on success; after an error, options set earlier in the loop keep their new
  // values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return FlagParseResult::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A one-letter option keeps its usage on the same line; longer ones get their own.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.usage;
    if (flag.default_value) line += " (default true)";
    out << line << "\n";
  }
}

// Only these exact spellings count, so "tRUE" and the empty text of "-v=" give nullopt, which
// Parse reports as an error.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace tfplugin::base
