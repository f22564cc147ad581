// Writing whole buffers to descriptors, and the loopback port probe.
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tfplugin::base {
namespace {

TEST(WriteAllTest, WritesMoreThanAPipeHoldsAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // At 1 MiB this is more than a pipe buffers by default, so the write can finish only while the
  // reader thread drains the other end.
  std::string data(1 << 20, '\0');
  // The period 251 does not divide the 4096-byte read size, so a lost or repeated block shifts the
  // pattern and shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_TRUE(WriteAll(fds[1], data));
  ::close(fds[1]);
  // The write end is closed before this, since the reader's loop ends only when read returns 0.
  // The join in turn must precede the comparison of received.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(WriteAllTest, ReportsAFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(WriteAll(fds[1], "x"));
  ::close(fds[0]);
  EXPECT_TRUE(WriteAll(-1, ""));  // nothing to write, nothing fails
}

TEST(PortProbeTest, AListenedPortIsTakenAndAClosedOneFree) {
  int port = 0;
  {
    LoopbackListener listener;
    port = listener.port();
    ASSERT_GT(port, 0);
    // The listener holds the port until the inner scope ends, and the same probe must then give
    // the opposite answer.
    EXPECT_FALSE(LoopbackPortLooksFree(port));
    LoopbackListener other;
    EXPECT_NE(other.port(), port);
  }
  EXPECT_TRUE(LoopbackPortLooksFree(port));
}

}  // namespace
}  // namespace tfplugin::base
