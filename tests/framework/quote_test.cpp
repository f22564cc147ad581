// The %q form of strings in messages.
#include "framework/quote.h"

#include <gtest/gtest.h>

namespace tfplugin::framework {
namespace {

// Runs a table of byte strings through Quote and compares each result with the exact text
// expected, outer quotes included. Printable characters, multi-byte ones among them, pass through
// unchanged; control, invisible and private-use characters turn into escapes; bytes that do not
// form valid UTF-8 come out one by one as \x escapes.
TEST(QuoteTest, QuotesByTheRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"PROD", R"("PROD")"},
      {" dev", R"(" dev")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"Zürich Ωmega 東京", "\"Zürich Ωmega 東京\""},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"cut \xe2\x82", R"("cut \xe2\x82")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"C1 \xc2\x85", R"("C1 \u0085")"},
      {"nbsp \xc2\xa0", R"("nbsp \u00a0")"},
      {"soft hyphen \xc2\xad", R"("soft hyphen \u00ad")"},
      {"zero width \xe2\x80\x8b", R"("zero width \u200b")"},
      {"line sep \xe2\x80\xa8", R"("line sep \u2028")"},
      {"bom \xef\xbb\xbf", R"("bom \ufeff")"},
      {"private \xee\x80\x80", R"("private \ue000")"},
      {"plane 15 \xf3\xb0\x80\x80", R"("plane 15 \U000f0000")"},
      {"replacement char \xef\xbf\xbd", "\"replacement char \xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tfplugin::framework
