#include "phone/hollin/desktop/app/ecapi/CoreIdentity.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/free_port.h"

namespace {

// Captured from a machine: a core on 23456 (0x5BA0) and 23457 as uid 1000,
// a browser's connection to it, another user's listener on 8080 (0x1F90)
// and one on every address at 5000 (0x1388).
const char *const table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:5BA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41234 1 0 100 0 0 10 0\n"
    "   1: 0100007F:5BA1 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41235 1 0 100 0 0 10 0\n"
    "   2: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000   106        0 31337 1 0 100 0 0 10 0\n"
    "   3: 00000000:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2222 1 0 100 0 0 10 0\n"
    "   4: 0100007F:9C40 0100007F:1F91 01 00000000:00000000 00:00000000 00000000   106        0 7777 1 0 20 4 30 10 -1\n"
    "   5: 0101A8C0:1B58 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 8888 1 0 100 0 0 10 0\n";

TEST(CoreIdentity, ListenerOwnerFromCapturedTables) {
  struct Row {
    int port;
    uid_t uid;
    CoreListener expected;
  } rows[] = {
      {23456, 1000, CoreListener::ours},     {23457, 1000, CoreListener::ours},
      {23456, 1001, CoreListener::foreign},  {8080, 1000, CoreListener::foreign},
      {5000, 0, CoreListener::ours},         {5000, 1000, CoreListener::foreign},
      // A connection's local port is no listener, nor one on another address.
      {40000, 106, CoreListener::none},      {7000, 1000, CoreListener::none},
      {23458, 1000, CoreListener::none},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.port);
    EXPECT_EQ(coreListenerIn(table, r.port, r.uid), r.expected);
  }
  EXPECT_EQ(coreListenerIn("", 23456, 1000), CoreListener::none);
  EXPECT_EQ(coreListenerIn("garbage\nmore garbage\n   0: zz", 23456, 1000), CoreListener::none);
}

TEST(CoreIdentity, OwnListenerOnTheLiveTable) {
  int port = free_tcp_port();
  EXPECT_EQ(coreListener(port), CoreListener::none);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_EQ(coreListener(port), CoreListener::ours);
  close(fd);
}

}  // namespace
