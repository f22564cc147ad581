// Command-line options in the conventional Go style, limited to boolean options.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tfplugin::base {

// How parsing ended. Callers exit 0 on kHelp and 2 on kError, as command-line tools do.
enum class FlagParseResult { kOk, kHelp, kError };

// A set of boolean options: written "-name" or "--name" (true) or "-name=VALUE" with a value
// ParseBool accepts; a following argument is never an option's value. Parsing stops at the
// first argument not starting with "-", at "-" alone and after "--". Not thread-safe; the
// pointers Bool returns stay valid for the life of the set.
class FlagSet {
 public:
  explicit FlagSet(std::string program_name);

  // Declares an option; the returned pointer holds its value (default_value until parsed).
  bool* Bool(const std::string& name, bool default_value, std::string usage);

  // Parses `args` (the arguments after the program name). On kHelp the usage is written to
  // `out`; on kError the error line followed by the usage.
  FlagParseResult Parse(const std::vector<std::string>& args, std::ostream& out);

  // The arguments left when parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" followed by every option, sorted by name.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::string usage;
    bool default_value = false;
    std::unique_ptr<bool> value;
  };

  std::string program_name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; nothing else.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace tfplugin::base
