#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "phone/common/desktop/room_system.h"
#include "phone/common/desktop/subprocess.h"
#include "phone/common/desktop/vm_recovery.h"
#include "phone/common/desktop/white_label.h"

namespace {

TEST(DesktopStandIns, SubprocessKeepsTheCommandLineCutToItsHandle) {
  subprocess h;
  subprocess_init(&h);
  EXPECT_STREQ(subprocess_get_cmd(&h), "");
  EXPECT_EQ(subprocess_run(&h, "ifconfig %s up %d", "eth1", 7), 0);
  EXPECT_STREQ(subprocess_get_cmd(&h), "ifconfig eth1 up 7");
  std::string longer(400, 'x');
  subprocess_run(&h, "%s", longer.c_str());
  EXPECT_EQ(strlen(subprocess_get_cmd(&h)), SUBPROCESS_HANDLE_SIZE - 1u);
  int status = -1;
  EXPECT_EQ(subprocess_wait(&h, &status), 0);
  EXPECT_EQ(status, 0);
  subprocess_terminate(&h);
  EXPECT_STREQ(subprocess_get_cmd(&h), "");
}

TEST(DesktopStandIns, NoRoomSystemAndNoMonitorLink) {
  const uint8_t *mac = room_system_get_mac_address();
  for (int i = 0; i < 6; i++) EXPECT_EQ(mac[i], 0xff);
  qz_sock_addr a;
  ASSERT_EQ(qz_sock_addr_parse_str(&a, "10.1.2.3:80"), ERROR_SUCCESS);
  EXPECT_EQ(room_system_get_qz_sock_addr_t(&a), &a);
  EXPECT_TRUE(qz_sock_addr_is_empty(&a));
  EXPECT_EQ(room_system_recover(), 100);
  size_t length = 99;
  char buffer[8];
  EXPECT_EQ(vm_recovery_recv(buffer, sizeof buffer, &length), ERROR_NOT_CONNECTED);
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(vmqkt_recovery_connected());
}

TEST(WhiteLabel, IdentifierDefaultsAndStores) {
  EXPECT_STREQ(white_label_get_identifier(), "default");
  white_label_set_identifier(std::string(300, 'w').c_str());
  EXPECT_EQ(std::string(white_label_get_identifier()), std::string(255, 'w'));
  white_label_set_identifier("default");
}

}  // namespace
