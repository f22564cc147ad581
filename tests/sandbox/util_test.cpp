/*
 * Pins down the path, routing and encoding helpers of the sandbox with small literal cases,
 * pairing most accepted inputs with near misses that must be refused or must not match.
 */
#include "sandbox/util.h"

#include <gtest/gtest.h>

#include <chrono>

#include "sandbox/clock.h"

namespace tidewarden::sandbox {
namespace {

TEST(UtilTest, SplitPathDecodesEachSegmentOnItsOwn) {
  std::vector<std::string> s;
  ASSERT_TRUE(SplitPath("/a%2Fb/c%20d/", &s));
  EXPECT_EQ(s, (std::vector<std::string>{"a/b", "c d", ""}));
  // The query is dropped before decoding, so the malformed "%zz" in it does no harm, while the
  // cut-off "%2" in a path below fails the whole split.
  ASSERT_TRUE(SplitPath("/x+y?q=%zz", &s));
  EXPECT_EQ(s, (std::vector<std::string>{"x+y"}));  // "+" is a plus in a path
  EXPECT_FALSE(SplitPath("relative", &s));
  EXPECT_FALSE(SplitPath("/a/%2", &s));
}

TEST(UtilTest, RoutesMatchWholeShapesAndBasesWholeSegments) {
  const std::vector<std::string> segments = {"projects", "p1", "tokens"};
  EXPECT_TRUE(MatchesRoute(segments, {"projects", kAnySegment, "tokens"}));
  EXPECT_FALSE(MatchesRoute(segments, {"projects", kAnySegment}));
  EXPECT_FALSE(MatchesRoute(segments, {"projects", kAnySegment, "tokens", kAnySegment}));
  EXPECT_FALSE(MatchesRoute(segments, {"zones", kAnySegment, "tokens"}));
  EXPECT_TRUE(IsUnder("/api/v1", "/api/v1"));
  EXPECT_TRUE(IsUnder("/api/v1/zones", "/api/v1"));
  // A plain prefix test would accept this one; the base has to end at a segment boundary.
  EXPECT_FALSE(IsUnder("/api/v10", "/api/v1"));
  EXPECT_FALSE(IsUnder("/api", "/api/v1"));
}

TEST(UtilTest, Encodings) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string uuid = RandomUuid();
  EXPECT_EQ(uuid.size(), 36u);
  // Index 14 follows eight digits, a dash, four digits and a dash, which is where a UUID carries
  // its version.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(FormatRfc3339(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(MediaType(" Application/JSON ; charset=utf-8"), "application/json");
}

}  // namespace
}  // namespace tidewarden::sandbox
