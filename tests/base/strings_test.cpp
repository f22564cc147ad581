// ASCII case folding and percent decoding.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tfplugin::base {
namespace {

TEST(StringsTest, CaseFoldingTouchesAsciiLettersOnly) {
  // The capitals Ä and Ö stay as they are, since their UTF-8 bytes lie outside the ASCII range.
  EXPECT_EQ(AsciiLower("Content-TYPE: Zürich ÄÖ 123"), "content-type: zürich ÄÖ 123");
  struct Case {
    std::string a, b;
    bool equal;
  };
  // "@" (0x40) and "`" (0x60) differ by 0x20, just as "A" and "a" do, so a comparison that merely
  // ignored that bit would wrongly call them equal.
  const std::vector<Case> cases = {
      {"", "", true},
      {"Location", "location", true},
      {"BEARER", "bearer", true},
      {"Bearer", "Bearer ", false},
      {"É", "é", false},  // UTF-8 letters are not folded
      {"@", "`", false},  // neighbours of the letter ranges are not letters
      {"[", "{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(StringsTest, PercentDecodingKeepsWhatIsNoEscape) {
  struct Case {
    std::string in, out;
  };
  // A "%" without two hex digits after it is kept, and decoding resumes at the very next
  // character. In "%%41" the first "%" is followed by "%4" and stays, then "%41" becomes "A",
  // giving "%A".
  const std::vector<Case> cases = {
      {"", ""},
      {"%41%6a%6A", "Ajj"},
      {"a%20b+c", "a b+c"},  // '+' stays: this is not form decoding
      {"%00%ff", std::string("\0\xff", 2)},
      {"50% %zz %4", "50% %zz %4"},
      {"%", "%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"end%41", "endA"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

// Here one broken escape rejects the whole input with nullopt, where the lenient decoder keeps it
// as text.
TEST(StringsTest, StrictPercentDecodingRefusesABrokenEscape) {
  struct Case {
    std::string in;
    // Selects whether "+" decodes to a space: "a+b%41" gives "a bA" with it and "a+bA" without.
    bool plus_is_space;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"a+b%41", true, "a bA"},
      {"a+b%41", false, "a+bA"},
      {"%2F%00", false, std::string("/\0", 2)},
      {"%4", true, std::nullopt},
      {"%zz", false, std::nullopt},
      {"50%", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecodeStrict(c.in, c.plus_is_space), c.out) << c.in;
}

}  // namespace
}  // namespace tfplugin::base
