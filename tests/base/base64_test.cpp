// Base64 with the standard alphabet, padded or not.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tfplugin::base {
namespace {

// Checks the Base64 encoder and decoder against fixed vectors, a long round trip and malformed
// input. The vectors run in both directions, and the decoder must accept the padded and the
// unpadded form alike.
TEST(Base64Test, EncodesTheRfcVectorsWithAndWithoutPadding) {
  struct Case {
    std::string in, padded, unpadded;
  };
  // The last row reaches the two characters the alphabets disagree on: bytes fb ff split into 62,
  // 63 and 60, giving "+/8".
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff", 2), "+/8=", "+/8"},
  };
  for (const Case& c : cases) {
    std::string url = c.unpadded;  // the URL alphabet differs in two characters only
    for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    EXPECT_EQ(EncodeBase64Url(c.in), url) << c.in;
    EXPECT_EQ(EncodeBase64(c.in), c.padded) << c.in;
    EXPECT_EQ(EncodeBase64(c.in, /*pad=*/false), c.unpadded) << c.in;
    EXPECT_EQ(DecodeBase64(c.padded), c.in) << c.padded;
    EXPECT_EQ(DecodeBase64(c.unpadded), c.in) << c.unpadded;
  }
}

TEST(Base64Test, LongInputHasNoLineBreaksAndRoundTrips) {
  std::string bytes;
  // Since 7 is odd, i * 7 cycles through all 256 byte values, including zero.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::string text = EncodeBase64(bytes);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(DecodeBase64(text), bytes);
}

TEST(Base64Test, DecodingRefusesForeignCharactersAndImpossibleLengths) {
  // "Z" and "Zm9vY" leave one lone character, whose 6 bits cannot fill a byte; "Zm=9" has data
  // after padding.
  for (const char* bad : {"Zm9v YmFy", "Zm9v\n", "-_8", "Z", "Zm9vY", "Zm=9"}) {
    EXPECT_EQ(DecodeBase64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tfplugin::base
