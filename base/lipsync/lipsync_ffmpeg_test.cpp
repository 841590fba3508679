// ffmpeg as the far end: one program sends a test pattern as video RTP and
// a tone as audio RTP, each with its sender reports on one NTP clock. Fed
// with the reports, lip sync moves to them; fed with arrivals alone, it
// stays on arrival times.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/lipsync/lipsync.h"
#include "base/qzc/time/qz_time.h"
#include "base/rtcp/rtcp.h"
#include "base/rtp/rtp.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

// A loopback UDP socket on a given port; -1 when the port is taken.
int udp_on(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// An RTP socket and the RTCP socket on the port above it.
struct udp_pair {
  int rtp = -1, rtcp = -1;
  uint16_t port = 0;
  udp_pair() {
    for (uint16_t p = 41000 + static_cast<uint16_t>(getpid() % 400) * 20; p < 60000 && rtp < 0; p += 2) {
      rtp = udp_on(p);
      if (rtp < 0) continue;
      rtcp = udp_on(static_cast<uint16_t>(p + 1));
      if (rtcp < 0) {
        close(rtp);
        rtp = -1;
        continue;
      }
      port = p;
    }
  }
  ~udp_pair() {
    if (rtp >= 0) close(rtp);
    if (rtcp >= 0) close(rtcp);
  }
};

struct sync_state {
  lipsync_t *ls = nullptr;
  int targets = 0;
};

void on_target(uint32_t, void *user) { static_cast<sync_state *>(user)->targets++; }

TEST(LipsyncFfmpeg, ReportsOfOneClockMoveSyncToThemArrivalsAloneDoNot) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  time_init_internal_clock();
  udp_pair audio, video;
  ASSERT_GT(audio.port, 0);
  ASSERT_GT(video.port, 0);
  // Reports reach the first and the last; all see every packet. The last
  // plays its audio a jitter buffer's 300 ms after it arrives.
  sync_state with_reports, arrivals_only, delayed;
  const qz_dur playout_delay = qz_dur_from_ms(300);
  for (sync_state *s : {&with_reports, &arrivals_only, &delayed}) {
    s->ls = lipsync_create();
    lipsync_audio_configure(s->ls, 8000);
    lipsync_video_configure(s->ls, 90000, 0, on_target, s);
  }
  const std::string to = "rtp://127.0.0.1:";
  // ffmpeg's sender reports come every 5 s: 12 s give each stream three.
  test_process ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                       "testsrc=size=176x144:rate=15:duration=12", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=8000:duration=12", "-map", "0:v", "-c:v", "mpeg4", "-b:v",
                       "200k", "-ssrc", "1111", "-f", "rtp", to + std::to_string(video.port), "-map", "1:a", "-c:a",
                       "pcm_mulaw", "-ssrc", "2222", "-f", "rtp", to + std::to_string(audio.port)});
  ASSERT_GT(ffmpeg.pid, 0);
  int audio_reports = 0, video_reports = 0, audio_packets = 0, video_packets = 0;
  pollfd fds[4] = {{audio.rtp, POLLIN, 0}, {audio.rtcp, POLLIN, 0}, {video.rtp, POLLIN, 0}, {video.rtcp, POLLIN, 0}};
  std::vector<uint8_t> d(2048);
  auto packet = std::make_unique<rtcp_packet_t>();
  // ffmpeg may start slowly on a loaded machine; then something comes every few ms.
  for (bool started = false;;) {
    if (poll(fds, 4, started ? 3000 : 30000) <= 0) break;
    started = true;
    for (int i = 0; i < 4; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t n = recv(fds[i].fd, d.data(), d.size(), 0);
      if (n <= 0) continue;
      const qz_time now = time_internal_clock();
      const bool is_audio = i < 2;
      if (i % 2 == 0) {
        rtp_header_t h{};
        size_t length = static_cast<size_t>(n);
        if (rtp_header_read(&h, d.data(), &length) != ERROR_SUCCESS) continue;
        for (sync_state *s : {&with_reports, &arrivals_only, &delayed}) {
          if (is_audio) {
            lipsync_audio_received(s->ls, &h, now);
            lipsync_audio_playing(s->ls, h.sequence_number, h.timestamp, s == &delayed ? now + playout_delay : now);
          } else {
            lipsync_video_received(s->ls, &h, now);
          }
        }
        (is_audio ? audio_packets : video_packets)++;
        continue;
      }
      if (rtcp_packet_read(packet.get(), d.data(), static_cast<size_t>(n), false) != ERROR_SUCCESS) continue;
      for (int k = 0; k < packet->count; k++) {
        if (packet->items[k].type != RTCP_TYPE_SR) continue;
        for (sync_state *s : {&with_reports, &delayed}) {
          if (is_audio)
            lipsync_audio_rtcp(s->ls, &packet->items[k].body.sr);
          else
            lipsync_video_rtcp(s->ls, &packet->items[k].body.sr);
        }
        (is_audio ? audio_reports : video_reports)++;
      }
    }
  }
  EXPECT_EQ(wait_child(ffmpeg.pid), 0) << ffmpeg.output;
  ffmpeg.pid = -1;
  EXPECT_GT(audio_packets, 50);
  EXPECT_GT(video_packets, 50);
  ASSERT_GE(audio_reports, 2) << "ffmpeg's audio sender reports";
  ASSERT_GE(video_reports, 2) << "ffmpeg's video sender reports";
  lipsync_status_t status{};
  lipsync_get_status(with_reports.ls, &status);
  EXPECT_EQ(status.source, LIPSYNC_SOURCE_RTCP) << "video behind " << status.behind_ms << " ms";
  EXPECT_NE(status.audio_clock_estimate, 0);
  EXPECT_NE(status.video_clock_estimate, 0);
  EXPECT_GT(with_reports.targets, 0);
  const int64_t behind = status.behind_ms;
  // Video that waits for audio played later waits as long: the video is
  // no further behind. Counted the other way round, its wait would add to
  // the audio's, putting it twice the delay further behind.
  lipsync_get_status(delayed.ls, &status);
  EXPECT_EQ(status.source, LIPSYNC_SOURCE_RTCP) << "video behind " << status.behind_ms << " ms";
  EXPECT_LT(std::abs(status.behind_ms - behind), 150) << status.behind_ms << " against " << behind;
  lipsync_get_status(arrivals_only.ls, &status);
  EXPECT_EQ(status.source, LIPSYNC_SOURCE_RX_RTP);
  EXPECT_GT(arrivals_only.targets, 0);
  for (sync_state *s : {&with_reports, &arrivals_only, &delayed}) lipsync_destroy(s->ls);
}

}  // namespace
