// Any bytes as a frame from the video engine on lane 3: byte 0 its type,
// byte 1 its stream, bytes 2-3 the length its header states (little-endian),
// bytes 4-15 the header's per-type fields (the send time), the rest its
// payload. The Video component runs a sending stream (1), a
// receiving stream (2) and a receiving screen stream (3) on loopback; the
// frame goes to its handler as the thread would hand it over. Beyond not
// crashing or reading outside the frame: the component's tallies of the
// engine's delays stay ordered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/lipsync/lipsync.h"
#include "base/transport/pcomms.h"
#include "fuzz/fuzz_support.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/components/video/video_component.h"
#include "phone/media/components/video/video_private.h"

namespace {

// A loopback socket nobody reads: the far end of every stream.
uint16_t sink_port() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

media_stream_t streams[3];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  if (ploop_create() != ERROR_SUCCESS) return 1;
  lipsync_t *ls = lipsync_create();
  if (!rtcp_init(ls, "fuzz") || !video_init(ls)) return 1;
  const uint16_t peer = sink_port();
  const uint32_t directions[3] = {MEDIA_DIRECTION_TX, MEDIA_DIRECTION_RX, MEDIA_DIRECTION_RX};
  for (int i = 0; i < 3; i++) {
    media_stream_t &s = streams[i];
    model_reset_media_stream(&s);
    s.valid = s.changed = 1;
    s.id = static_cast<uint32_t>(i + 1);
    s.direction = directions[i];
    s.port = 0;  // each its own ephemeral port
    qz_sock_addr_construct_addr4_port(&s.peer, htonl(INADDR_LOOPBACK), peer);
  }
  media_stream_t audio;
  model_reset_media_stream(&audio);
  phone_media_config_t c{};
  c.video_on = 1;
  c.audio_rx = c.audio_tx = &audio;
  c.video_tx = &streams[0];
  c.video_rx = &streams[1];
  c.video_pc = &streams[2];
  video_start(&c);
  // The thread opens the sockets.
  for (int i = 0; i < 500; i++) {
    os_cond_obtain(&svs.lock);
    bool ready = !svs.streams_changed && svs.slots[0].stream.valid;
    os_cond_release(&svs.lock);
    if (ready) return 0;
    usleep(10000);
  }
  return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 16) return 0;
  uint8_t frame[PCOMMS_FRAME_SIZE] = {0, 0, 1, 0, data[0], data[1], data[2], data[3]};
  memcpy(frame + 8, data + 4, 12);
  size_t copied = size - 16 < PCOMMS_FRAME_DATA_SIZE ? size - 16 : PCOMMS_FRAME_DATA_SIZE;
  if (copied) memcpy(frame + PCOMMS_FRAME_HEADER_SIZE, data + 16, copied);
  video_handle_engine_frame(frame);
  int32_t lo = 0, avg = 0, hi = 0;
  video_get_tx_latency_ms_stats(&lo, &avg, &hi);
  FUZZ_CHECK(lo <= avg && avg <= hi, "delays %d, %d, %d", lo, avg, hi);
  ploop_next();
  return 0;
}
