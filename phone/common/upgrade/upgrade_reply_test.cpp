/*
 * Feeds literal replies to upgrade_reply_parse and checks the kind and, for the kinds that carry
 * data, the parsed fields. A table covers pairs, status words, redirects and retries with scope 0;
 * a separate call covers the scope of a link-local address.
 */
#include "phone/common/upgrade/upgrade_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Formats address and port together, so one string comparison checks both.
std::string text_of(const qz_sock_addr &a) {
  char out[96];
  qz_sock_addr_string(&a, out, sizeof out);
  return out;
}

TEST(UpgradeReply, PairsAndWords) {
  // The address and numbers matter only for kinds that fill them; other rows hold nullptr and
  // zeros. The rows also pin down matching: DEVICE_UNKNOWN is a prefix, while
  // NO_FIRMWARE_AVAILABLE with a trailing blank falls through to the pairs and ends as incomplete.
  // An unreadable EVSIP_VERSION still gives a complete reply with version 0.0.
  struct row {
    const char *reply;
    upgrade_reply_kind kind;
    const char *address;
    uint32_t major, minor, firmware, revision, next;
  } rows[] = {
      {"EVSIPADD=192.0.2.5,EVSIPPORT=5151,EVSIP_VERSION=0.15,FIRMWARE=E1140000,FWREVISION=7",
       UPGRADE_REPLY_COMPLETE, "192.0.2.5:5152", 0, 15, 0xE1140000, 7, 0},
      // Keys in any order, IPv6 when there is no IPv4, the next build.
      {"FWREVISION=9,FWNEXT=E1150000,FIRMWARE=e1140000,EVSIPPORT=1,EVSIPADD6=2001:db8::1,EVSIP_VERSION=x",
       UPGRADE_REPLY_COMPLETE, "2001:0DB8:0000:0000:0000:0000:0000:0001:2", 0, 0, 0xE1140000, 9, 0xE1150000},
      {"EVSIPADD=192.0.2.5,EVSIPPORT=65535,FIRMWARE=1,FWREVISION=1", UPGRADE_REPLY_INCOMPLETE, nullptr, 0, 0, 0, 0, 0},
      {"EVSIPADD=192.0.2.500,EVSIPPORT=1,FIRMWARE=1,FWREVISION=1", UPGRADE_REPLY_INCOMPLETE, nullptr, 0, 0, 0, 0, 0},
      {"EVSIPADD=192.0.2.5,EVSIPPORT=1,FWREVISION=1", UPGRADE_REPLY_INCOMPLETE, nullptr, 0, 0, 0, 0, 0},
      {"EVSIPADD=192.0.2.5,EVSIPPORT=1,FIRMWARE=zz,FWREVISION=1", UPGRADE_REPLY_INCOMPLETE, nullptr, 0, 0, 0, 0, 0},
      {"RETRY=30", UPGRADE_REPLY_RETRY, nullptr, 0, 0, 0, 0, 0},
      {"RETRY=x", UPGRADE_REPLY_RETRY_INVALID, nullptr, 0, 0, 0, 0, 0},
      {"DEVICE_UNKNOWN anything", UPGRADE_REPLY_DEVICE_UNKNOWN, nullptr, 0, 0, 0, 0, 0},
      {"NO_FIRMWARE_AVAILABLE", UPGRADE_REPLY_NO_FIRMWARE, nullptr, 0, 0, 0, 0, 0},
      {"NO_FIRMWARE_AVAILABLE ", UPGRADE_REPLY_INCOMPLETE, nullptr, 0, 0, 0, 0, 0},
      {"OVER_PROVISIONED", UPGRADE_REPLY_OVER_PROVISIONED, nullptr, 0, 0, 0, 0, 0},
      {"X=1,EVTFTP=10.1.2.3,RETRY=5", UPGRADE_REPLY_NEW_SERVER, "10.1.2.3:69", 0, 0, 0, 0, 0},
      {"EVTFTP=::1", UPGRADE_REPLY_NEW_SERVER_INVALID, nullptr, 0, 0, 0, 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.reply);
    upgrade_reply reply;
    // Fatal on a wrong kind, since the checks below rely on the fields that belong to it.
    ASSERT_EQ(upgrade_reply_parse(r.reply, 0, &reply), r.kind);
    if (r.kind == UPGRADE_REPLY_COMPLETE) {
      EXPECT_EQ(text_of(reply.evsip_address), r.address);
      EXPECT_EQ(reply.evsip_major, r.major);
      EXPECT_EQ(reply.evsip_minor, r.minor);
      EXPECT_EQ(reply.firmware, r.firmware);
      EXPECT_EQ(reply.revision, r.revision);
      EXPECT_EQ(reply.next_firmware, r.next);
    } else if (r.kind == UPGRADE_REPLY_NEW_SERVER) {
      EXPECT_EQ(text_of(reply.server), r.address);
    } else if (r.kind == UPGRADE_REPLY_RETRY) {
      // The table's one valid retry row is "RETRY=30".
      EXPECT_EQ(reply.retry_seconds, 30u);
    }
  }
  // A link-local signalling address takes the scope of the network interface.
  upgrade_reply reply;
  // The scope is 3 here because the table's 0 could not be told from an unset scope.
  ASSERT_EQ(upgrade_reply_parse("EVSIPADD6=fe80::1,EVSIPPORT=1,FIRMWARE=1,FWREVISION=1", 3, &reply),
            UPGRADE_REPLY_COMPLETE);
  EXPECT_EQ(qz_sock_addr_get_v6(&reply.evsip_address)->sin6_scope_id, 3u);
}

}  // namespace
