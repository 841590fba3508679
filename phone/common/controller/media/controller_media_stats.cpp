// The media statistics the service asked for: per site (audio, video, PC)
// the bit rate since the previous sample of the same stream, with jitter,
// loss and round trip, at the intervals the service gave.
#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/audio/generic/jitter_buffer.h"
#include "phone/common/controller/media/controller_media_internal.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/components/audio/audio_component.h"
#include "phone/media/phone_media.h"

namespace {

// A reset marks the sites as unsampled and puts the first report one first interval ahead. Each
// step then checks its gates, waits for the due time, gathers the figures of the three sites from
// the RTCP component and reports those that have some. Rates are differences against the sample
// kept per site in s, so a site's sample is replaced in each round that has figures for it, even
// when nothing is sent. While no site has statistics the first report keeps moving ahead, so the
// first interval counts from when they appear.
constexpr uint32_t SITES = 3;
// Start of a site without a sample: a stream with another start is then measured from its own
// start with zero bytes before.
constexpr int64_t UNSET = -1;
// The service reads loss scaled by this factor (not 65536).
constexpr double LOSS_SCALE = 65356.0;

struct site_sample {
  int64_t start;  // the stream's start time: identifies it
  qz_time time;
  uint64_t bytes;
};

struct stats_state {
  qz_time next_report;
  site_sample sites[SITES];
} s;

// One site's figures as the report carries them.
struct site_figures {
  uint32_t stream_id;
  int64_t start;
  uint64_t bytes;
  uint32_t jitter_ms;
  float loss_percent;
  int64_t round_trip_ms;
};

// The receiving direction wins when both are valid; for a stream only sent, jitter and loss are
// those of the remote side. False leaves out untouched.
bool figures_of(uint32_t site, site_figures *out) {
  rtcp_stats_t st;
  if (!rtcp_get_stats(site, &st)) return false;
  if (st.rx_valid) {
    *out = {st.rx_stream.id, st.rx_opened_time, st.rx_octets, st.rx_jitter_ms, st.rx_fraction_lost, st.round_trip_ms};
    return true;
  }
  if (st.tx_valid) {
    *out = {st.tx_stream.id, st.tx_stream.created, st.tx_octets, st.remote_jitter_ms, st.remote_fraction_lost,
            st.round_trip_ms};
    return true;
  }
  return false;
}

void first_interval_ahead(qz_time now) {
  s.next_report = now + qz_dur_from_secs(model_get_phone()->media_stats_first_interval);
}

void jb_figures(controller_pbx_jb_stats *out) {
  audio_jitter_buffer_stats_t jb{};
  audio_get_jitter_buffer_stats(&jb);
  const uint32_t counters[6] = {jb.pkts, jb.late, jb.emp, jb.sil, jb.ll, jb.lost};
  for (int i = 0; i < 6; i++) out->counters[i] = counters[i];
  auto triple = [](const audio_jitter_buffer_group_t &g, uint32_t *f) {
    f[0] = g.min;
    f[1] = g.max;
    f[2] = static_cast<uint32_t>(g.average);
  };
  triple(jb.lat, out->latency);
  triple(jb.fill, out->fill);
  triple(jb.ls, out->lip_sync);
  triple(jb.jitt, out->jitter);
  QZ_INFO(DEBUG_AUDIO, "audio jb: %s(%u, %u, %u) %s(%u, %u, %u) %s(%u, %u, %u) %s(%u, %u, %u)", "latency",
          out->latency[0], out->latency[1], out->latency[2], "fill", out->fill[0], out->fill[1], out->fill[2],
          "lipsync", out->lip_sync[0], out->lip_sync[1], out->lip_sync[2], "jitter", out->jitter[0], out->jitter[1],
          out->jitter[2]);
}

void report_site(uint32_t site, const site_figures &f, qz_time now) {
  static const uint32_t kinds[SITES] = {MEDIA_TYPE_AUDIO, MEDIA_TYPE_VIDEO, MEDIA_TYPE_PC};
  site_sample *prev = &s.sites[site];
  qz_time since = prev->time;
  uint64_t before = prev->bytes;
  if (f.start != prev->start) {
    since = f.start;
    before = 0;
  }
  // This must be decided before the sample is overwritten below. The overwriting makes the next
  // round count from the lower value.
  bool restarted = f.start == prev->start && f.bytes < prev->bytes;
  *prev = {f.start, now, f.bytes};
  // A counter that went back restarted: this round has no rate for it.
  if (restarted) return;
  int64_t elapsed_us = qz_dur_to_us(now - since);
  // Under a millisecond the divisor below would be zero; a start later than now ends here too.
  if (elapsed_us < 1000) return;
  // Bytes times 8 bits times 1000 ms: 3000000 bytes in 15000 ms give 1600000 bit/s. The product
  // exceeds 32 bits, hence the 64-bit type.
  uint64_t rate = (f.bytes - before) * 8000 / static_cast<uint64_t>(elapsed_us / 1000);
  uint32_t loss = static_cast<uint32_t>(static_cast<double>(f.loss_percent) * LOSS_SCALE);
  controller_pbx_jb_stats jb;
  // Only the audio site fills jb; for the others it stays unset and null is passed instead.
  if (site == 0) jb_figures(&jb);
  controller_pbx_send_call_stats(0, kinds[site], f.stream_id, rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate),
                                 f.jitter_ms, loss, f.round_trip_ms >= 0 ? static_cast<int32_t>(f.round_trip_ms) : -1,
                                 site == 0 ? &jb : nullptr);
}

}  // namespace

void media_stats_reset() {
  for (site_sample &site : s.sites) site = {UNSET, 0, 0};
  first_interval_ahead(time_internal_clock());
}

void media_stats_step(bool media_started) {
  const model_phone_t *phone = model_get_phone();
  // These gates leave next_report alone, so a report that fell due meanwhile goes out at the first
  // step after they open.
  if (!media_started || !controller_evsip_is_connected() || phone->media_stats_disable) return;
  qz_time now = time_internal_clock();
  bool possible = false;
  for (uint32_t site = 0; site < SITES; site++) possible = possible || rtcp_might_have_stats(site);
  if (!possible) {
    first_interval_ahead(now);
    return;
  }
  if (now < s.next_report) return;
  site_figures figures[SITES];
  bool present[SITES], any = false;
  for (uint32_t site = 0; site < SITES; site++) {
    present[site] = figures_of(site, &figures[site]);
    any = any || present[site];
  }
  if (!any) {
    first_interval_ahead(now);
    return;
  }
  for (uint32_t site = 0; site < SITES; site++)
    if (present[site]) report_site(site, figures[site], now);
  // Counted from the planned time, not from now, so a late step does not shift the schedule: due
  // at 5 s with an interval of 15 s, the next is due at 20 s.
  s.next_report += qz_dur_from_secs(phone->media_stats_interval);
}
