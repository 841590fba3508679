/*
 * Keeps one capture for the whole engine in a static record. Start, stop, the size query and the
 * per-packet call take the engine's capture lock around it, while the output functions take no
 * lock and work on whatever output they are given. The global header waits for the first packet;
 * after it, a packet is stored as a record header, a made-up Ethernet header and the outer bytes.
 */
#include "phone/net/tunnel/tunnel_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "phone/net/tunnel/tunnel_internal.h"

namespace {

constexpr size_t GLOBAL_HEADER = 24, RECORD_HEADER = 16, LINK_HEADER = 14;

// Under the engine's capture lock. Plain data: no destructor at exit.
struct capture_rec {
  bool active;
  // Starts at 24 before the header is written and leaves out the Ethernet header: after one
  // 100-byte packet it reads 140, with 154 bytes in the file.
  int64_t bytes;
  int64_t limit;
  tunnel_pcap_output out;
};
capture_rec capture;

// Host byte order: a pcap reader learns the order from the magic number, which is written the same
// way.
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

bool write_all(FILE *f, const void *data, size_t size) { return fwrite(data, 1, size, f) == size; }

void banner(const char *text) {
  QZ_INFO(DEBUG_TUNNEL, "******************************** %s ********************************", text);
}

// Capture lock held. Harmless when nothing runs, so start and stop call it without asking.
void end_capture() {
  if (capture.active) tunnel_pcap_close(&capture.out);
  capture = capture_rec{};
}

}  // namespace

void tunnel_pcap_fill_header(uint8_t header[24]) {
  put32(header, 0xa1b2c3d4u);
  put16(header + 4, 2);
  put16(header + 6, 4);
  put32(header + 8, 0);
  put32(header + 12, 0);
  put32(header + 16, 65535);
  put32(header + 20, 1);
}

void tunnel_pcap_fill_record(uint8_t record[16], qz_time when, uint32_t length) {
  // A clock of 2500000 us gives 2 and 500000. Both length fields get the same value because
  // packets are not cut.
  int64_t us = qz_dur_to_us(when);
  put32(record, static_cast<uint32_t>(us / 1000000));
  put32(record + 4, static_cast<uint32_t>(us % 1000000));
  put32(record + 8, length);
  put32(record + 12, length);
}

bool tunnel_pcap_create_output(tunnel_pcap_output *out, const char *path) {
  *out = tunnel_pcap_output{};
  // What passes through the tunnel is not for other users to read.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    QZ_WARN(DEBUG_TUNNEL, "Failed to create %s (%m)", path);
    // Without a FILE the descriptor is still ours to close; after a successful fdopen, fclose
    // closes it.
    if (fd >= 0) close(fd);
    return false;
  }
  out->file = f;
  return true;
}

bool tunnel_pcap_write(tunnel_pcap_output *out, const uint8_t *data, size_t size, qz_time when) {
  if (!out->header_written) {
    uint8_t header[GLOBAL_HEADER];
    tunnel_pcap_fill_header(header);
    if (!write_all(out->file, header, sizeof header)) {
      QZ_WARN(DEBUG_TUNNEL, "Failed to write pcap header (%m)");
      return false;
    }
    out->header_written = true;
  }
  uint8_t record[RECORD_HEADER];
  tunnel_pcap_fill_record(record, when, static_cast<uint32_t>(size + LINK_HEADER));
  if (!write_all(out->file, record, sizeof record)) {
    QZ_WARN(DEBUG_TUNNEL, "Failed to write pcap header (%m)");
    return false;
  }
  uint8_t link[LINK_HEADER] = {};
  // Bytes 12 and 13 now read 0x0800, the EtherType of IPv4, so a reader decodes what follows as an
  // IP packet.
  link[12] = 0x08;
  if (!write_all(out->file, link, sizeof link)) {
    QZ_WARN(DEBUG_TUNNEL, "Failed to write ethernet header (%m)");
    return false;
  }
  if (!write_all(out->file, data, size)) {
    QZ_WARN(DEBUG_TUNNEL, "Failed to write packet (%m)");
    return false;
  }
  // Readable while it runs: the local API reports its size as it grows.
  fflush(out->file);
  return true;
}

bool tunnel_pcap_close(tunnel_pcap_output *out) {
  bool ok = !out->file || fclose(out->file) == 0;
  if (!ok) QZ_WARN(DEBUG_TUNNEL, "Failed to close pcap (%m)");
  // Cleared even when fclose fails, since the stream may not be used again after that.
  out->file = nullptr;
  return ok;
}

bool tunnel_debug_pcap_start(const char *file, int64_t byte_limit) {
  banner("Starting PCAP");
  os_lock_obtain(&tunnel_engine.capture_lock);
  end_capture();
  if (tunnel_pcap_create_output(&capture.out, file)) {
    capture.active = true;
    capture.bytes = GLOBAL_HEADER;
    capture.limit = byte_limit;
  }
  bool active = capture.active;
  os_lock_release(&tunnel_engine.capture_lock);
  return active;
}

void tunnel_debug_pcap_stop() {
  banner("Stopping PCAP");
  os_lock_obtain(&tunnel_engine.capture_lock);
  end_capture();
  os_lock_release(&tunnel_engine.capture_lock);
}

bool tunnel_debug_pcap_active(int64_t *bytes_written) {
  os_lock_obtain(&tunnel_engine.capture_lock);
  bool active = capture.active;
  if (active && bytes_written) *bytes_written = capture.bytes;
  os_lock_release(&tunnel_engine.capture_lock);
  return active;
}

void tunnel_capture_packet(const uint8_t *data, size_t size) {
  os_lock_obtain(&tunnel_engine.capture_lock);
  if (capture.active && tunnel_pcap_write(&capture.out, data, size, time_internal_clock())) {
    capture.bytes += static_cast<int64_t>(size + RECORD_HEADER);
    // Checked after the write, so the last packet is stored whole: with a limit of 200, 100-byte
    // packets bring the count to 140, then 256, and the second ends the capture.
    if (capture.bytes >= capture.limit) end_capture();
  }
  os_lock_release(&tunnel_engine.capture_lock);
}
