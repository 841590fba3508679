// Picture-rate and bit-rate control: a time bucket that drops pictures
// arriving faster than the frame rate, and a bit bucket that carries unused
// bits forward and sets the next quantiser from the last picture's size.
// Everything is 64-bit: a configured maximum bit rate reaches 2^32 - 1 bit/s.

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/video/h263/h263_encoder.h"

void h263_rate_control_reset(h263_rate_control_t *rc, int64_t now) {
  rc->last = 0;
  rc->quant = 99;
  rc->bit_bucket = 0;
  rc->time_bucket = 0;
  rc->last_time = now;
  rc->end_drops = 0;
}

bool h263_rate_control_start(h263_rate_control_t *rc, int64_t rate_kbps, uint32_t fps, int64_t timestamp,
                             int32_t *quant) {
  if (fps == 0) fps = 1;
  const int64_t ticks_per_second = time_internal_clock_mhz * 1000000;
  const int64_t interval = ticks_per_second / fps;
  int64_t d = timestamp - rc->last_time;
  QZ_DEBUG(DEBUG_VIDEO, "RC: quant %d last %lld bucket %lld rate %lld diff %lld.", rc->quant,
           static_cast<long long>(rc->last), static_cast<long long>(rc->bit_bucket), static_cast<long long>(rate_kbps),
           static_cast<long long>(d));
  // A clock that went back brings no new time.
  if (d < 0) d = 0;
  if (d > H263_RC_GAP_SECONDS * ticks_per_second) {
    QZ_DEBUG(DEBUG_VIDEO, "RC: excessive time since last action (%lld).", static_cast<long long>(d));
    rc->bit_bucket = 0;
    rc->time_bucket = 0;
    d = interval;
  }
  // d is at most a second here, so the product stays far inside 64 bits.
  rc->bit_bucket += rate_kbps * d * 1000 / time_internal_clock_mhz / 1000000;
  const int64_t cap = rate_kbps * 5000 / fps;
  if (rc->bit_bucket > cap) rc->bit_bucket = cap;
  rc->time_bucket += d;
  if (rc->time_bucket > 3 * interval) rc->time_bucket = 3 * interval;
  rc->last_time = timestamp;
  if (rc->time_bucket < -interval) {
    QZ_DEBUG(DEBUG_VIDEO, "RC: time bucket %lld diff %lld (drop).", static_cast<long long>(rc->time_bucket),
             static_cast<long long>(d));
    return false;
  }
  rc->time_bucket -= interval;
  if (rc->bit_bucket < 0) {
    rc->bit_bucket = rc->last = rate_kbps * 1000;
    rc->quant = 31;
    QZ_WARN(DEBUG_VIDEO, "RC: bit bucket %lld last %lld (drop).", static_cast<long long>(rc->bit_bucket),
            static_cast<long long>(rc->last));
    return false;
  }
  int64_t target = rate_kbps * 1000 / fps;
  if (target < 1) target = 1;
  int64_t diff;
  if (rc->last > target)
    diff = 4 * (rc->last - target) / target;
  else if (2 * rc->last < target)
    // Far under budget, as after the coarse first pictures: the quantiser
    // falls in proportion, where the steps below would take a dozen
    // pictures of poor quality to get there.
    diff = rc->quant * (rc->last + target) / (2 * target) - rc->quant;
  else if (rc->quant <= 8)
    diff = 2 * rc->last / target - 1;
  else if (rc->quant <= 17)
    diff = 3 * rc->last / target - 2;
  else
    diff = 4 * rc->last / target - 3;
  QZ_DEBUG(DEBUG_VIDEO, "RC: bit bucket %lld last %lld quant %d diff %+lld.", static_cast<long long>(rc->bit_bucket),
           static_cast<long long>(rc->last), rc->quant, static_cast<long long>(diff));
  int64_t q = rc->quant + (diff > 64 ? 64 : diff);
  rc->quant = static_cast<int32_t>(q < 3 ? 3 : q > 31 ? 31 : q);
  *quant = rc->quant;
  return true;
}

bool h263_rate_control_end(h263_rate_control_t *rc, int64_t bits, int32_t pquant, bool inter) {
  const int64_t left = rc->bit_bucket - bits;
  rc->last = bits;
  rc->quant = pquant;
  if (left < 0 && inter) {
    QZ_WARN(DEBUG_VIDEO, "RC: bucket %lld size %lld (drop).", static_cast<long long>(rc->bit_bucket),
            static_cast<long long>(bits));
    return false;
  }
  QZ_DEBUG(DEBUG_VIDEO, "RC: bucket %lld size %lld.", static_cast<long long>(rc->bit_bucket),
           static_cast<long long>(bits));
  rc->bit_bucket = left;
  rc->end_drops = 0;
  return true;
}
