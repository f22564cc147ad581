// UTF-8 decoding by Go's rules: what counts as one valid sequence, and what becomes U+FFFD.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tfplugin::base {
namespace {

TEST(Utf8Test, DecodesValidSequencesAndRefusesTheRest) {
  struct Case {
    std::string text;
    size_t length;  // 0: invalid
    char32_t rune;
  };
  const std::vector<Case> cases = {
      {"A", 1, U'A'},
      {std::string("\0", 1), 1, 0},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // continuation byte first
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte form
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xed\xbf\xbf", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // lead byte never valid
      {"\xff", 0, 0},              // lead byte never valid
      {"\xe2\x82", 0, 0},          // cut short
      {"\xe2\x28\xa1", 0, 0},      // second byte not a continuation
      {"\xf0\x90\x80\x41", 0, 0},  // last byte not a continuation
  };
  for (const Case& c : cases) {
    char32_t rune = 0xDEAD;
    EXPECT_EQ(DecodeUtf8(c.text, 0, &rune), c.length) << testing::PrintToString(c.text);
    if (c.length != 0) {
      EXPECT_EQ(rune, c.rune) << testing::PrintToString(c.text);
    }
  }
  // Decoding starts where asked and never reads past the end.
  char32_t rune = 0;
  EXPECT_EQ(DecodeUtf8("x\xc3\xa9", 1, &rune), 2u);
  EXPECT_EQ(rune, 0xE9u);
  EXPECT_EQ(DecodeUtf8(std::string_view("\xc3\xa9", 1), 0, &rune), 0u);
}

TEST(Utf8Test, EncodesEveryLengthAndReplacesWhatIsNoCodePoint) {
  for (char32_t rune : {U'\0', U'~', char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                        char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string text;
    AppendUtf8(&text, rune);
    char32_t back = 0;
    ASSERT_EQ(DecodeUtf8(text, 0, &back), text.size()) << static_cast<uint32_t>(rune);
    EXPECT_EQ(back, rune);
  }
  for (char32_t rune : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string text;
    AppendUtf8(&text, rune);
    EXPECT_EQ(text, "\xef\xbf\xbd") << static_cast<uint32_t>(rune);
  }
}

TEST(Utf8Test, ToValidReplacesEachBadByte) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain Zürich", "plain Zürich"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      // Every byte of an invalid run becomes its own U+FFFD.
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace tfplugin::base
