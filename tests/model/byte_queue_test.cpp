#include "model/byte_queue.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

TEST(ByteQueueTest, TakesFromTheFrontAndKeepsTheRestAcrossAppends) {
  ByteQueue queue;
  EXPECT_EQ(queue.held(), "");
  queue.append("abcdef");
  queue.take(2);
  EXPECT_EQ(queue.held(), "cdef");
  EXPECT_EQ(queue.size(), 4u);
  // The taken bytes are dropped here; what was held stays in front of the new bytes.
  queue.append("gh");
  EXPECT_EQ(queue.held(), "cdefgh");
  queue.take(6);
  EXPECT_EQ(queue.held(), "");
  EXPECT_EQ(queue.size(), 0u);
  queue.append("ij");
  EXPECT_EQ(queue.held(), "ij");
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace zembrol
