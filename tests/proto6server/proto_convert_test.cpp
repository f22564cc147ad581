// Conversions to the protocol's messages: string fields always carry valid UTF-8.
#include "proto6server/proto_convert.h"

#include <gtest/gtest.h>

namespace tfplugin::proto6server {
namespace {

// Diagnostics may quote request bytes; Terraform cannot read a message whose strings are not
// UTF-8, so every invalid byte becomes U+FFFD and valid text stays as it was.
TEST(ProtoConvertTest, DiagnosticTextAndPathsAreValidUTF8) {
  framework::Diagnostics diags;
  diags.AddAttributeError(framework::Path::Root("a\xff"), "S\xc3",
                          "surrogate \xed\xa0\x80, overlong \xc0\xaf, cut \xe2\x82, kept \xc3\xa9 "
                          "\xf0\x9f\x98\x80");
  google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic> out;
  ToProto(diags, &out);
  ASSERT_EQ(out.size(), 1);
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(out[0].summary(), "S" + r);
  EXPECT_EQ(out[0].detail(), "surrogate " + r + r + r + ", overlong " + r + r + ", cut " + r + r +
                                 ", kept \xc3\xa9 \xf0\x9f\x98\x80");
  ASSERT_EQ(out[0].attribute().steps_size(), 1);
  EXPECT_EQ(out[0].attribute().steps(0).attribute_name(), "a" + r);
}

}  // namespace
}  // namespace tfplugin::proto6server
