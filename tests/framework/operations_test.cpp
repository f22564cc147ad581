// The operations in flight: every operation stops when its call's own token does, and StopAll
// stops the ones running now, never later ones.
#include "framework/internal/operations.h"

#include <gtest/gtest.h>

#include <stop_token>

namespace tfplugin::framework {
namespace {

TEST(OperationsTest, AnOperationStopsWithItsCallOrStopAll) {
  Operations ops;

  std::stop_source call;
  auto first = ops.Begin(call.get_token());
  auto second = ops.Begin(std::stop_token());  // a call nothing else stops
  EXPECT_FALSE(first.stop().stop_requested());

  call.request_stop();
  EXPECT_TRUE(first.stop().stop_requested());
  EXPECT_FALSE(second.stop().stop_requested());

  ops.StopAll();
  EXPECT_TRUE(second.stop().stop_requested());

  // A call already stopped starts stopped; StopAll does not reach operations begun after it.
  auto late = ops.Begin(std::stop_token());
  EXPECT_FALSE(late.stop().stop_requested());
  auto gone = ops.Begin(call.get_token());
  EXPECT_TRUE(gone.stop().stop_requested());
}

// A call that ends after its operation has gone must not touch what the operation left.
TEST(OperationsTest, ACallStoppedAfterItsOperationEndedIsHarmless) {
  Operations ops;
  std::stop_source call;
  std::stop_token kept;
  {
    auto scope = ops.Begin(call.get_token());
    kept = scope.stop();
  }
  call.request_stop();
  EXPECT_FALSE(kept.stop_requested());
  ops.StopAll();
  EXPECT_FALSE(kept.stop_requested());
}

}  // namespace
}  // namespace tfplugin::framework
