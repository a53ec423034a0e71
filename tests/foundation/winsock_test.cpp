#include "foundation/winsock.h"

#include <gtest/gtest.h>

#include "foundation/handles.h"

namespace {

bool SocketsWork() { return static_cast<bool>(UniqueSocket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))); }

TEST(WinsockUse, SocketsWorkUntilTheLastUserIsGone) {
  ASSERT_FALSE(SocketsWork());
  {
    const WinsockUse first;
    EXPECT_TRUE(first.Started());
    { const WinsockUse second; }
    EXPECT_TRUE(SocketsWork());
  }
  EXPECT_FALSE(SocketsWork());
}

}  // namespace
