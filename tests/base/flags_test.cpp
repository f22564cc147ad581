/*
 * Checks command-line parsing by running a fresh flag set, with one boolean option, over a table
 * of argument lists. Each row states the parse result, the exact text written and, for a
 * successful parse, the option's value and the arguments left over. Text is captured in a string
 * stream, so a wrong space or tab in a message fails the row. Two plain tests follow: one pins the
 * boolean spellings accepted, the other the layout and order of the usage text.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "support/case_name.h"

namespace tfplugin::base {
namespace {

// The usage text for the single option the table tests define. It ends every expected error and is
// the whole output of a help request. The default is not mentioned because it is false.
constexpr const char* kUsage =
    "Usage of prog:\n"
    "  -debug\n"
    "    \trun with debugger support\n";

struct ParseCase {
  // The arguments alone, without the program name, which goes to the FlagSet constructor instead.
  std::vector<std::string> args;
  FlagParseResult result;
  bool debug;                     // value after parsing (kOk only)
  std::string output;             // everything written, usage included
  std::vector<std::string> rest;  // arguments left (kOk only)
};

using twtest::CaseName;

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << CaseName(c.args); }

class FlagSetTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagSetTest, ParsesLikeGoFlags) {
  const ParseCase& c = GetParam();
  FlagSet flags("prog");
  // Parse reports the value through this pointer, so it is read only after the call.
  bool* debug = flags.Bool("debug", false, "run with debugger support");
  std::ostringstream out;
  EXPECT_EQ(flags.Parse(c.args, out), c.result);
  EXPECT_EQ(out.str(), c.output);
  // After help or an error, the value and the leftover arguments are not compared. The row
  // "-debug", "-Debug" therefore says nothing about debug, although a valid -debug comes first.
  if (c.result == FlagParseResult::kOk) {
    EXPECT_EQ(*debug, c.debug);
    EXPECT_EQ(flags.Args(), c.rest);
  }
}

// Rows run from accepted input through help to errors. A repeated option takes its last value:
// "-debug=1", "-debug=0" ends false. "--" ends the options and is dropped, while a lone "-" or an
// empty string ends them and stays in the rest. Help stops parsing at once, so "-h", "-verbose"
// reports no unknown flag, and a value given to -help is ignored. An unknown flag is named with
// one dash however it was typed, but a syntax error repeats the argument as written. The last row
// shows that a bad value is quoted with escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagSetTest,
    ::testing::Values(
        ParseCase{{}, FlagParseResult::kOk, false, "", {}},
        ParseCase{{"-debug"}, FlagParseResult::kOk, true, "", {}},
        ParseCase{{"--debug"}, FlagParseResult::kOk, true, "", {}},
        ParseCase{{"--debug=true"}, FlagParseResult::kOk, true, "", {}},
        ParseCase{{"-debug=false"}, FlagParseResult::kOk, false, "", {}},
        ParseCase{{"-debug=1", "-debug=0"}, FlagParseResult::kOk, false, "", {}},
        // A boolean never takes the next argument; parsing stops at it.
        ParseCase{{"-debug", "false"}, FlagParseResult::kOk, true, "", {"false"}},
        ParseCase{{"word", "-debug"}, FlagParseResult::kOk, false, "", {"word", "-debug"}},
        ParseCase{{"-debug", "word", "-x"}, FlagParseResult::kOk, true, "", {"word", "-x"}},
        ParseCase{{"-", "-debug"}, FlagParseResult::kOk, false, "", {"-", "-debug"}},
        ParseCase{{"--", "-debug"}, FlagParseResult::kOk, false, "", {"-debug"}},
        ParseCase{{"-debug", "--", "-verbose"}, FlagParseResult::kOk, true, "", {"-verbose"}},
        ParseCase{{""}, FlagParseResult::kOk, false, "", {""}},
        ParseCase{{"-h"}, FlagParseResult::kHelp, false, kUsage, {}},
        ParseCase{{"--help"}, FlagParseResult::kHelp, false, kUsage, {}},
        ParseCase{{"-help=nonsense"}, FlagParseResult::kHelp, false, kUsage, {}},
        ParseCase{{"-h", "-verbose"}, FlagParseResult::kHelp, false, kUsage, {}},
        ParseCase{{"-verbose"},
                  FlagParseResult::kError,
                  false,
                  std::string("flag provided but not defined: -verbose\n") + kUsage,
                  {}},
        ParseCase{{"--verbose=1"},
                  FlagParseResult::kError,
                  false,
                  std::string("flag provided but not defined: -verbose\n") + kUsage,
                  {}},
        ParseCase{{"-debug", "-Debug"},
                  FlagParseResult::kError,
                  false,
                  std::string("flag provided but not defined: -Debug\n") + kUsage,
                  {}},
        ParseCase{{"---debug"},
                  FlagParseResult::kError,
                  false,
                  std::string("bad flag syntax: ---debug\n") + kUsage,
                  {}},
        ParseCase{{"-=true"},
                  FlagParseResult::kError,
                  false,
                  std::string("bad flag syntax: -=true\n") + kUsage,
                  {}},
        ParseCase{{"--=x"},
                  FlagParseResult::kError,
                  false,
                  std::string("bad flag syntax: --=x\n") + kUsage,
                  {}},
        ParseCase{{"-debug=yes"},
                  FlagParseResult::kError,
                  false,
                  std::string("invalid boolean value \"yes\" for -debug: parse error\n") + kUsage,
                  {}},
        ParseCase{{"-debug="},
                  FlagParseResult::kError,
                  false,
                  std::string("invalid boolean value \"\" for -debug: parse error\n") + kUsage,
                  {}},
        ParseCase{
            {"-debug=a\"b\\c\n"},
            FlagParseResult::kError,
            false,
            std::string("invalid boolean value \"a\\\"b\\\\c\\n\" for -debug: parse error\n") +
                kUsage,
            {}}));

TEST(ParseBoolTest, AcceptsExactlyTheConventionalSpellings) {
  // The result is an optional, and an empty one equals neither true nor false, so a refused
  // spelling cannot pass for false.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // Near misses: mixed case such as "tRUE" is refused, and surrounding spaces are not trimmed.
  for (const char* bad : {"", "yes", "no", "tRUE", "on", "2", " true", "true "}) {
    EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
  }
}

TEST(FlagSetTest, UsageListsOptionsSortedWithShortNamesInline) {
  FlagSet flags("p");
  // Registered before v but printed after it, which shows that the listing is sorted by name. A
  // one-letter name has its help on the same line after a tab, and a longer one on the next line.
  // Only the true default is printed.
  flags.Bool("zeta", true, "last");
  flags.Bool("v", false, "short");
  std::ostringstream out;
  flags.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of p:\n"
            "  -v\tshort\n"
            "  -zeta\n"
            "    \tlast (default true)\n");
}

}  // namespace
}  // namespace tfplugin::base
