// Go's %q form: the table holds what Go's strconv.Quote returns for each input.
#include "base/quote.h"

#include <gtest/gtest.h>

namespace tfplugin::base {
namespace {

TEST(QuoteTest, MatchesGoQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Inputs with a NUL are given an explicit length, because a string built from a bare literal
  // would stop there. Raw literals hold the backslashes expected in the output, while the ordinary
  // literals expect the real bytes.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"PROD", R"("PROD")"},
      {" dev", R"(" dev")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"Zürich Ωmega 東京", "\"Zürich Ωmega 東京\""},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"lone continuation \x80", R"("lone continuation \x80")"},
      {"past U+10FFFF \xf4\x90\x80\x80", R"("past U+10FFFF \xf4\x90\x80\x80")"},
      {"cut \xe2\x82", R"("cut \xe2\x82")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"C1 \xc2\x85", R"("C1 \u0085")"},
      {"nbsp \xc2\xa0", R"("nbsp \u00a0")"},
      {"soft hyphen \xc2\xad", R"("soft hyphen \u00ad")"},
      {"zero width \xe2\x80\x8b", R"("zero width \u200b")"},
      {"ideographic space \xe3\x80\x80", R"("ideographic space \u3000")"},
      {"check mark \xe2\x9c\x93", "\"check mark \xe2\x9c\x93\""},
      {"combining \x65\xcc\x81", "\"combining \x65\xcc\x81\""},
      {"line sep \xe2\x80\xa8", R"("line sep \u2028")"},
      {"bom \xef\xbb\xbf", R"("bom \ufeff")"},
      {"private \xee\x80\x80", R"("private \ue000")"},
      {"plane 15 \xf3\xb0\x80\x80", R"("plane 15 \U000f0000")"},
      {"replacement char \xef\xbf\xbd", "\"replacement char \xef\xbf\xbd\""},
      {"noncharacter \xef\xbf\xbe", R"("noncharacter \ufffe")"},
      {"plane 1 letter \xf0\x90\x80\x80", "\"plane 1 letter \xf0\x90\x80\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tfplugin::base
