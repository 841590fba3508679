// The encoder's statistics: a line every 30 seconds (logged by the first
// kept frame after that time, not by a timer) and the "debug_stats" text.

#include <cstring>

#include "base/qzc/os/qz_printf.h"
#include "codecs/video/h264/encoder/h264_enc_ctx.h"
#include "codecs/video/h264/encoder/h264_enc_rtcp.h"

namespace {

// One line of the text, cut at 79 characters and ended by a newline.
void add_line(char *out, size_t size, size_t *at, const char *format, ...) __attribute__((format(printf, 4, 5)));

void add_line(char *out, size_t size, size_t *at, const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  qz_vsprintf(line, sizeof line, format, args);
  va_end(args);
  line[79] = '\0';
  *at += static_cast<size_t>(qz_sprintf(out + *at, size - *at, "%s\n", line));
}

}  // namespace

void h264_encoder_stats_update(h264_encoder_ctx_t *ctx) {
  auto &s = ctx->stats;
  (ctx->is_idr ? s.i_frames : s.p_frames)++;
  const qz_time now = time_internal_clock();
  if (s.start == 0) s.start = now;
  if (now - s.start <= qz_dur_from_secs(30)) return;
  char line[512];
  int n = qz_sprintf(line, sizeof line, "Frames{I=%d,P=%d,Drops=%d} RC{Drops=%d}", static_cast<int>(s.i_frames),
                     static_cast<int>(s.p_frames), static_cast<int>(s.drops), static_cast<int>(s.rc_drops));
  qzv_stats_t q{};
  if (ctx->qzv_ready) {
    qzv_get_stats(&ctx->qzv, &q);
    int loss[8];
    for (int i = 0; i < 8; i++) loss[i] = static_cast<int>(q.loss_totals[i] - s.qzv.loss_totals[i]);
    qz_sprintf(line + n, sizeof line - static_cast<size_t>(n),
               " QZV{Ack=%d,Nack=%d,Fec=%d,Rtt=%p{qz_dur},Loss=%d-%d-%d-%d-%d-%d-%d-%d}",
               static_cast<int>(q.frames_acked - s.qzv.frames_acked),
               static_cast<int>(q.frames_nacked - s.qzv.frames_nacked), static_cast<int>(q.fec_level),
               static_cast<const void *>(&q.rtt_10s), loss[0], loss[1], loss[2], loss[3], loss[4], loss[5], loss[6],
               loss[7]);
  }
  QZ_INFO(DEBUG_VIDEO, "%s", line);
  s = {};
  s.start = now;
  s.qzv = q;
}

error_code h264_encoder_debug_stats(h264_encoder_ctx_t *ctx, char *out, size_t size) {
  if (size < 2000) return ERROR_OUT_OF_MEMORY;
  const h264_encoder_config_t &c = ctx->config;
  size_t at = 0;
  out[0] = '\0';
  add_line(out, size, &at, "%s encoder. Threads: %-2d Level: %-2d MaxFSinMB: %-4d RTCP-PLI: %s MBRate: %-4d",
           ctx->qzv_ready ? "QZV" : "H264", qz_cpu_set_size(&ctx->config.cpus), c.level, c.max_frame_size_in_macroblocks,
           c.rtcp_packet_loss_indication_capability ? "yes" : "no", c.max_macroblock_rate);
  add_line(out, size, &at, "Resolution: %4dx%-4d Max res: %3dx%-4d Frames: %lli I-Frames: %lli", ctx->coding_width,
           ctx->coding_height, ctx->max_width, ctx->max_height, static_cast<long long>(ctx->frame_count),
           static_cast<long long>(ctx->idr_frame_count));
  add_line(out, size, &at, "Frame rate: %4.1f (max %2d) bit rate: %-5d kb/s QP: %2d",
           framerate_rolling(&ctx->frame_rate_meter), ctx->preferred_fps,
           static_cast<int>(bitrate_rolling(&ctx->rtp.bitrate_meter) / 1000), ctx->qp);
  os_lock_obtain(&ctx->config_lock);
  const int32_t call_rate = ctx->active_config.rate_kbps;
  const h264_enc_feedback_t &fb = ctx->feedback;
  const bool rr_seen = fb.rr_seen;
  const int64_t packets = fb.rr_packets, lost = fb.rr_lost;
  os_lock_release(&ctx->config_lock);
  add_line(out, size, &at, "Call rate: %4d kb/s usable %-4d", call_rate, ctx->usable_rate_kbps);
  if (rr_seen)
    add_line(out, size, &at, "Packet loss: %5.1f%% (%d of %d packets)",
             packets ? static_cast<double>(lost) * 100.0 / static_cast<double>(packets) : 0.0, static_cast<int>(lost),
             static_cast<int>(packets));
  else
    add_line(out, size, &at, "Packet loss: no RTCP RR received yet (%d packets)", static_cast<int>(packets));
  if (!ctx->qzv_ready) return ERROR_SUCCESS;
  qzv_stats_t q{};
  qzv_get_stats(&ctx->qzv, &q);
  long long h[8];
  for (int i = 0; i < 8; i++) h[i] = static_cast<long long>(q.loss_totals[i]);
  add_line(out, size, &at, "Packet loss: no-loss %lli loss 1: %lli 2: %lli 3: %lli 4: %lli 5: %lli 6: %lli 7: %lli",
           h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]);
  add_line(out, size, &at, "Acknowledgements: latest ACK %lli latest NACK %lli frame-RTT %p{qz_dur}",
           static_cast<long long>(q.max_ack), static_cast<long long>(q.max_nack), static_cast<const void *>(&q.rtt_10s));
  // Reference indications: pictures coded to heal from an LTRF or an STRF.
  const qz_time last = q.last_ltrf_ref > q.last_strf_ref ? q.last_ltrf_ref : q.last_strf_ref;
  const qz_dur age = ctx->qzv.params.time_function() - last;
  add_line(out, size, &at, "RPI frames sent: %lli last: %p{qz_dur} ago", static_cast<long long>(q.ltrf_refs + q.strf_refs),
           static_cast<const void *>(&age));
  add_line(out, size, &at, "FEC: %d (max %d])", static_cast<int>(q.fec_level), static_cast<int>(ctx->qzv.params.max_fec));
  return ERROR_SUCCESS;
}
