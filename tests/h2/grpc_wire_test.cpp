// gRPC's wire pieces on byte buffers: message framing in any chunking, refusals, grpc-timeout,
// grpc-message encoding.
#include "plugin/h2/grpc_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace {

namespace h2 = tfplugin::plugin::h2;
namespace base = tfplugin::base;
using namespace std::chrono_literals;

// Exercises the gRPC wire helpers on in-memory buffers, with no connection involved. Framed builds
// well-formed input by putting MessagePrefix before a payload, and Drain empties a MessageReader
// after Feed. The remaining tests compare ParseTimeout and the percent-encoding pair with literal
// values.
std::string Framed(const std::string& message) {
  return h2::MessagePrefix(message.size()) + message;
}

// Stops at the first Next that returns false, so an unfinished message stays in the reader until a
// later Feed completes it.
std::vector<std::string> Drain(h2::MessageReader& reader) {
  std::vector<std::string> messages;
  std::string message;
  while (reader.Next(&message)) messages.push_back(message);
  return messages;
}

TEST(MessageReaderTest, ReassemblesMessagesWhateverTheChunking) {
  // The empty message is a bare five-byte prefix; 70000 does not fit in 16 bits, so its length
  // needs a third byte.
  const std::vector<std::string> messages = {"first", "", std::string(70000, 'x'), "last"};
  std::string wire;
  for (const auto& m : messages) wire += Framed(m);
  // Chunks of 1 and 2 split the prefix itself, 5 matches it exactly, and wire.size() delivers
  // everything in one Feed.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{4096}, wire.size()}) {
    h2::MessageReader reader(1 << 20);
    std::vector<std::string> got;
    for (size_t at = 0; at < wire.size(); at += chunk) {
      ASSERT_TRUE(reader.Feed(std::string_view(wire).substr(at, chunk)).ok());
      for (auto& m : Drain(reader)) got.push_back(m);
    }
    EXPECT_EQ(got, messages) << "chunk " << chunk;
    EXPECT_TRUE(reader.AtBoundary());
    EXPECT_EQ(reader.queued_bytes(), 0u);
  }
}

TEST(MessageReaderTest, KnowsWhenAStreamMayEnd) {
  h2::MessageReader reader(100);
  std::string wire = Framed("abc");
  EXPECT_TRUE(reader.AtBoundary());
  // The frame is 8 bytes: cuts 1 to 4 end inside the prefix, 5 just after it with the payload
  // still owed, 6 and 7 inside the payload.
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    h2::MessageReader partial(100);
    ASSERT_TRUE(partial.Feed(wire.substr(0, cut)).ok());
    EXPECT_FALSE(partial.AtBoundary()) << cut;
  }
  ASSERT_TRUE(reader.Feed(wire).ok());
  EXPECT_TRUE(reader.AtBoundary());
  // Nothing was drained: the waiting message counts as its 3 payload bytes, without the prefix,
  // and does not affect AtBoundary.
  EXPECT_EQ(reader.queued_bytes(), 3u);
}

TEST(MessageReaderTest, RefusesWhatItCannotServe) {
  struct Case {
    std::string name, wire;
    h2::StatusCode code;
    std::string message;
  } cases[] = {
      {"compressed", std::string("\x01\0\0\0\x01z", 6), h2::StatusCode::kUnimplemented,
       "compressed messages are not supported (grpc-encoding identity only)"},
      {"unknown flag", std::string("\x02\0\0\0\0", 5), h2::StatusCode::kInternal,
       "invalid message flag 2"},
      // Refused from the prefix alone: none of the 4 GiB - 1 announced bytes is awaited.
      {"too large", std::string("\0\xff\xff\xff\xff", 5), h2::StatusCode::kResourceExhausted,
       "received message larger than max (4294967295 vs. 1024)"},
      {"one over", h2::MessagePrefix(1025), h2::StatusCode::kResourceExhausted,
       "received message larger than max (1025 vs. 1024)"},
  };
  for (const Case& c : cases) {
    h2::MessageReader reader(1024);
    h2::GrpcStatus status = reader.Feed(Framed("ok") + c.wire);
    EXPECT_EQ(status.code, c.code) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    // Messages before the fault stay readable; nothing after it is taken.
    EXPECT_EQ(Drain(reader), std::vector<std::string>{"ok"}) << c.name;
    // The refusal sticks: even a valid frame gets the same code and yields no message.
    EXPECT_EQ(reader.Feed(Framed("more")).code, c.code) << c.name;
    EXPECT_TRUE(Drain(reader).empty()) << c.name;
  }
  // The limit is inclusive: 1024 bytes pass, 1025 were refused above.
  h2::MessageReader exact(1024);
  EXPECT_TRUE(exact.Feed(Framed(std::string(1024, 'a'))).ok());
}

TEST(ParseTimeoutTest, ReadsEveryUnitAndRefusesMalformedValues) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> expected;
  } cases[] = {
      {"1H", 1h},
      {"2M", 2min},
      {"30S", 30s},
      {"250m", 250ms},
      {"7u", 7us},
      {"99999999n", 99999999ns},
      {"0m", 0ms},
      {"12345678S", std::chrono::seconds(12345678)},
      {"", std::nullopt},
      {"S", std::nullopt},
      {"10", std::nullopt},
      {"10s", std::nullopt},
      {"123456789S", std::nullopt},  // nine digits
      {"-1S", std::nullopt},
      {"1.5S", std::nullopt},
      {" 1S", std::nullopt},
  };
  // One to eight digits and a case-sensitive unit are accepted: 2M is minutes, 250m milliseconds.
  // Zero is a value, distinct from nullopt.
  for (const Case& c : cases) EXPECT_EQ(h2::ParseTimeout(c.text), c.expected) << c.text;
  // The largest value in hours does not overflow.
  ASSERT_TRUE(h2::ParseTimeout("99999999H").has_value());
  // Signed 64-bit nanoseconds reach about 292 years, far below these 11,000 or so; a wrapped
  // result could turn negative, and the loose bound leaves the exact cap open.
  EXPECT_GT(*h2::ParseTimeout("99999999H"), std::chrono::hours(24 * 365 * 50));
}

TEST(PercentEncodingTest, EncodesWhatGrpcMessageCannotCarryAndRoundTrips) {
  EXPECT_EQ(h2::PercentEncode("plain text: ok"), "plain text: ok");
  // The percent sign must be escaped too, or decoding would be ambiguous; é becomes two escapes,
  // one per byte.
  EXPECT_EQ(h2::PercentEncode("100%\n\xc3\xa9\x7f"), "100%25%0A%C3%A9%7F");
  for (std::string text :
       {std::string("a%b%%"), std::string("\0\x01\xff", 3), std::string("größer\tline\r\n")}) {
    EXPECT_EQ(base::PercentDecode(h2::PercentEncode(text)), text);
  }
  // Stray percent signs are kept as written.
  EXPECT_EQ(base::PercentDecode("50% %zz %4"), "50% %zz %4");
  // Decoding takes lowercase hex digits as well, though the encoder writes uppercase.
  EXPECT_EQ(base::PercentDecode("%41%6a"), "Aj");
}

}  // namespace
