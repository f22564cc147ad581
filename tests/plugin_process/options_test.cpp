// The executable's command line, run for real: every way of writing the one option, help,
// and the three kinds of option errors.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>

#include "support/case_name.h"
#include "support/plugin_driver.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Each mode fixes the exit code the test expects: 1 for kNormal, 0 for kDebug after an interrupt,
// 0 for kHelp and 2 for kError.
enum class Mode { kNormal, kDebug, kHelp, kError };

struct OptionCase {
  std::vector<std::string> args;
  Mode mode;
  std::string error;  // the line before the usage (kError)
};

// Compared with stderr character by character, so the tab and the line breaks count. The path must
// be the one ByHand puts in argv[0].
std::string Usage() {
  return "Usage of " + twtest::ProviderBinaryPath() +
         ":\n  -debug\n    \trun with debugger support\n";
}

// Started by hand: no cookie and no port range in the environment.
twtest::ProcessSpec ByHand(const std::vector<std::string>& args) {
  twtest::ProcessSpec procSpec;
  procSpec.argv.push_back(twtest::ProviderBinaryPath());
  procSpec.argv.insert(procSpec.argv.end(), args.begin(), args.end());
  // The cookie variable, TF_PLUGIN_MAGIC_COOKIE, falls under the first prefix and PLUGIN_MIN_PORT
  // under the second. The kNormal cases count on the cookie being absent even when the tests
  // themselves run in an environment that has it.
  procSpec.dropEnvPrefixes = {"TF_", "PLUGIN_"};
  return procSpec;
}

// The brackets keep argument borders visible in a failure: {"-debug", "false"} gives
// [-debug][false], while {"-debug=false"} gives [-debug=false].
std::string Describe(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += "[" + a + "]";
  return text.empty() ? "(none)" : text;
}

using twtest::CaseName;

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of OptionCase.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << CaseName(c.args); }

class OptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionsTest, BinaryBehavesAsTheOptionsSay) {
  const OptionCase& c = GetParam();
  SCOPED_TRACE(Describe(c.args));
  // A debug run keeps serving until it is interrupted, so it can't go through Run below, which
  // waits for the process to end by itself.
  if (c.mode == Mode::kDebug) {
    std::string error;
    auto p = twtest::Process::Start(ByHand(c.args), &error);
    ASSERT_NE(p, nullptr) << error;
    ASSERT_TRUE(p->WaitForStdout("PowerShell:", 10s)) << p->Stdout() << p->Stderr();
    ASSERT_TRUE(p->Signal(SIGINT));
    std::optional<twtest::ExitStatus> status = p->WaitAll(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Exited(0)) << status->Describe();
    // Parsed only after the process has ended: the wait above returns on the heading, and the rest
    // of the instructions may still be on its way then.
    EXPECT_TRUE(twtest::ParseReattachInstructions(p->Stdout()).has_value()) << p->Stdout();
    return;
  }
  twtest::RunResult r = twtest::Run(ByHand(c.args), 20s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "");
  switch (c.mode) {
    case Mode::kNormal:
      EXPECT_TRUE(r.status.Exited(1)) << r.status.Describe();
      EXPECT_EQ(r.err,
                "This binary is a plugin. These are not meant to be executed directly.\n"
                "Please execute the program that consumes these plugins, which will\n"
                "load any plugins automatically\n");
      break;
    case Mode::kHelp:
      EXPECT_TRUE(r.status.Exited(0)) << r.status.Describe();
      EXPECT_EQ(r.err, Usage());
      break;
    case Mode::kError:
      EXPECT_TRUE(r.status.Exited(2)) << r.status.Describe();
      EXPECT_EQ(r.err, c.error + "\n" + Usage());
      break;
    // The debug branch has already returned; the label only keeps the switch complete over Mode.
    case Mode::kDebug:
      break;
  }
}

// The order of arguments matters in several cases: a later -debug=0 overrides an earlier -debug,
// and -h ends parsing before the unknown -verbose behind it is seen. An undefined flag is reported
// with one dash and without its value, so --verbose=true becomes -verbose, while a syntax error
// repeats the argument as typed.
std::vector<OptionCase> Cases() {
  std::vector<OptionCase> cases = {
      {{}, Mode::kNormal, ""},
      {{"-debug"}, Mode::kDebug, ""},
      {{"--debug"}, Mode::kDebug, ""},
      {{"--debug=true"}, Mode::kDebug, ""},
      {{"-debug", "false"}, Mode::kDebug, ""},  // a boolean never takes the next argument
      {{"-debug", "word"}, Mode::kDebug, ""},
      {{"-debug", "--", "-verbose"}, Mode::kDebug, ""},
      {{"word", "-debug"}, Mode::kNormal, ""},  // parsing stops at the first plain argument
      {{"-", "-debug"}, Mode::kNormal, ""},
      {{"--", "-debug"}, Mode::kNormal, ""},
      {{"-debug=false"}, Mode::kNormal, ""},
      {{"-debug", "-debug=0"}, Mode::kNormal, ""},
      {{"-h"}, Mode::kHelp, ""},
      {{"--h"}, Mode::kHelp, ""},
      {{"-help"}, Mode::kHelp, ""},
      {{"--help"}, Mode::kHelp, ""},
      {{"-debug", "-h", "-verbose"}, Mode::kHelp, ""},
      {{"-verbose"}, Mode::kError, "flag provided but not defined: -verbose"},
      {{"--verbose=true"}, Mode::kError, "flag provided but not defined: -verbose"},
      {{"-debug", "-x"}, Mode::kError, "flag provided but not defined: -x"},
      {{"---debug"}, Mode::kError, "bad flag syntax: ---debug"},
      {{"-=debug"}, Mode::kError, "bad flag syntax: -=debug"},
      {{"--=1"}, Mode::kError, "bad flag syntax: --=1"},
      {{"-debug=yes"}, Mode::kError, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"--debug="}, Mode::kError, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=\"q\"\t"},
       Mode::kError,
       "invalid boolean value \"\\\"q\\\"\\t\" for -debug: parse error"},
  };
  // These six spellings and the six below are accepted; the "yes" above is not.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    cases.push_back({{std::string("-debug=") + t}, Mode::kDebug, ""});
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    cases.push_back({{std::string("--debug=") + f}, Mode::kNormal, ""});
  }
  return cases;
}

// The cases get no names of their own, so GoogleTest numbers them by position, and a case inserted
// in the middle shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Binary, OptionsTest, ::testing::ValuesIn(Cases()));

}  // namespace
