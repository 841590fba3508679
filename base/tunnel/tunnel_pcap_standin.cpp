// Stand-in until the tunnel engine is built: a capture is a file holding the
// PCAP global header and nothing else, as a tunnel that carries no traffic
// would leave it.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/tunnel/tunnel_pcap.h"

namespace {

int capture_fd = -1;
int64_t capture_bytes;

}  // namespace

bool tunnel_debug_pcap_start(const char *file, int64_t byte_limit) {
  tunnel_debug_pcap_stop();
  QZ_INFO(DEBUG_TUNNEL, "******************************** Starting PCAP ********************************");
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Magic, version 2.4, zone 0, accuracy 0, snap length, link type raw IP.
  const uint32_t header[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 101};
  if (write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    close(fd);
    return false;
  }
  capture_fd = fd;
  capture_bytes = sizeof header;
  QZ_INFO(DEBUG_TUNNEL, "PCAP limit %lld bytes", static_cast<long long>(byte_limit));
  return true;
}

void tunnel_debug_pcap_stop() {
  if (capture_fd < 0) return;
  close(capture_fd);
  capture_fd = -1;
}

bool tunnel_debug_pcap_active(int64_t *bytes_written) {
  if (bytes_written) *bytes_written = capture_bytes;
  return capture_fd >= 0;
}
