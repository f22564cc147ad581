// The error value and Result: what a wrap keeps, and what each alternative holds.
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace tfplugin::base {
namespace {

// A wrap takes its kind from the cause and builds its message by plain concatenation, so the
// prefix has to bring its own ": ". The cause stays reachable through cause() and is itself left
// unwrapped.
TEST(ErrorTest, WrapKeepsTheCauseAndItsKind) {
  Error cause(ErrorKind::kTimeout, "GET https://x/zones: timed out");
  Error wrapped = Error::Wrap("reading zones: ", cause);
  EXPECT_EQ(wrapped.kind(), ErrorKind::kTimeout);
  EXPECT_EQ(wrapped.message(), "reading zones: GET https://x/zones: timed out");
  // An ASSERT, because the next line dereferences cause(), which is null on an error that wraps
  // nothing.
  ASSERT_TRUE(wrapped.wrapped());
  EXPECT_EQ(wrapped.cause()->message(), cause.message());
  EXPECT_FALSE(cause.wrapped());
  EXPECT_EQ(cause.cause(), nullptr);
}

TEST(ErrorTest, AnApiRefusalKeepsStatusAndCodeOnlyOnItself) {
  Error refusal = Error::API(404, "not_found", "no such project");
  EXPECT_EQ(refusal.kind(), ErrorKind::kAPI);
  EXPECT_EQ(refusal.status(), 404);
  EXPECT_EQ(refusal.code(), "not_found");
  // A wrapped refusal is no longer the API's own answer: callers must not read it as one.
  Error wrapped = Error::Wrap("reading project: ", refusal);
  // kAPI does not survive a wrap, though kTimeout does in the test above: the kind becomes
  // kFailed, status falls to 0 and code to "". The 404 can then be read only through cause().
  EXPECT_EQ(wrapped.kind(), ErrorKind::kFailed);
  EXPECT_EQ(wrapped.status(), 0);
  EXPECT_EQ(wrapped.code(), "");
  EXPECT_EQ(wrapped.cause()->status(), 404);
}

TEST(ErrorTest, AMessageAloneIsAPlainFailure) {
  Error error("no free port");
  EXPECT_EQ(error.kind(), ErrorKind::kFailed);
  EXPECT_EQ(error.message(), "no free port");
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<std::string> value = std::string("x");
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(static_cast<bool>(value));
  EXPECT_EQ(*value, "x");
  EXPECT_EQ(value->size(), 1u);
  // The rvalue call lets the string be moved out, so value is not read again afterwards.
  std::string moved = std::move(value).value();
  EXPECT_EQ(moved, "x");

  // An Error converts implicitly just as a value does, and the type of the initializer picks the
  // alternative held.
  Result<std::string> failed = Error(ErrorKind::kJSON, "bad");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kJSON);

  // Status is the form with no value to carry: Ok() gives success, and an Error converts to a
  // failure.
  Status done = Ok();
  EXPECT_TRUE(done.ok());
  Status refused = Error(ErrorKind::kCancelled, "stopped");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "stopped");
}

}  // namespace
}  // namespace tfplugin::base
