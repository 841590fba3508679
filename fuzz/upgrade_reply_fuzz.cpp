// Any bytes as the upgrade server's configuration reply (cut at 512 bytes as
// the controller reads it), and as a build's header. Beyond not crashing: a
// complete reply names a signalling address with a port, the only values the
// controller uses from it.
#include <sys/socket.h>

#include "fuzz/fuzz_support.h"
#include "phone/common/upgrade/firmware_zip.h"
#include "phone/common/upgrade/upgrade_reply.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz_text(data, size < 512 ? size : 512);
  upgrade_reply reply;
  upgrade_reply_kind kind = upgrade_reply_parse(text.c_str(), 1, &reply);
  FUZZ_CHECK(kind >= UPGRADE_REPLY_COMPLETE && kind <= UPGRADE_REPLY_OVER_PROVISIONED, "kind %d", (int)kind);
  if (kind == UPGRADE_REPLY_COMPLETE) {
    int family = qz_sock_addr_get_family(&reply.evsip_address);
    FUZZ_CHECK(family == AF_INET || family == AF_INET6, "family %d", family);
    FUZZ_CHECK(qz_sock_addr_get_port(&reply.evsip_address) != 0, "port 0");
  }
  if (kind == UPGRADE_REPLY_NEW_SERVER) FUZZ_CHECK(qz_sock_addr_get_port(&reply.server) == 69, "server port");
  firmware_chunk_record record;
  if (firmware_chunk_parse_header(data, size, &record) && !record.empty)
    FUZZ_CHECK(record.header_version == 1, "header version %u", record.header_version);
  return 0;
}
