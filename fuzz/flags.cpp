// The command line: arguments separated by NUL bytes, parsed with the program's own options.
#include "base/flags.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = tfplugin::base;
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(std::move(current));

  base::FlagSet flags("terraform-provider-tidewarden");
  flags.Bool("debug", false, "run with debugger support");
  std::ostringstream out;
  const base::FlagParseResult result = flags.Parse(args, out);
  if (flags.Args().size() > args.size()) std::abort();
  if (result == base::FlagParseResult::kOk && !out.str().empty()) std::abort();
  for (const std::string& a : args) {
    (void)base::ParseBool(a);
    const std::string quoted = base::Quote(a);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  }
  return 0;
}
