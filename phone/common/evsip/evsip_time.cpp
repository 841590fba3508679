// The PBX's clock and heartbeat (TIME).
#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "phone/common/controller/controller.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/evsip_parse.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"

namespace {

constexpr uint32_t TIME_LENGTH = 40;

int32_t field(const uint8_t *data, size_t offset) { return static_cast<int32_t>(evsip_read_u32(data + offset)); }

// a - b as the clock offsets keep it: any PBX time gives some offset, never
// an overflow.
int64_t offset_between(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Midnight of the local day of t, in wall-clock seconds.
int64_t local_midnight(time_t t) {
  struct tm day = {};
  localtime_r(&t, &day);
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  day.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&day));
}

}  // namespace

void parse_time(const uint8_t *data, uint32_t length) {
  if (length != TIME_LENGTH) {
    QZ_WARN(DEBUG_EVSIP, "TIME had unexpected size (%u)", length);
    return;
  }
  int64_t pbx_time = static_cast<int64_t>((static_cast<uint64_t>(evsip_read_u32(data)) << 32) | evsip_read_u32(data + 4));
  int32_t hour = field(data, 8), minute = field(data, 12), second = field(data, 16);
  int32_t mday = field(data, 20), month = field(data, 24), year = field(data, 28);
  bool dst = field(data, 32) != 0;
  uint32_t next_update = evsip_read_u32(data + 36);

  model_phone_t *phone = model_get_phone();
  int64_t now = qz_dur_to_secs(time_internal_clock());
  phone->clock_offset = offset_between(now, pbx_time);

  // Daylight saving follows the time-zone rules, not the PBX's flag.
  struct tm wall = {};
  wall.tm_hour = hour;
  wall.tm_min = minute;
  wall.tm_sec = second;
  wall.tm_mday = mday;
  wall.tm_mon = month;
  wall.tm_year = year;
  wall.tm_isdst = -1;
  int64_t t = static_cast<int64_t>(mktime(&wall));
  phone->local_offset = offset_between(t, now);
  QZ_INFO(DEBUG_EVSIP,
          "TIME: %lli (%.2i:%.2i:%.2i %.2i/%.2lli/%.4lli%s) - next update in %u seconds. Local time: %lli (difference = "
          "%lli)",
          static_cast<long long>(pbx_time), hour, minute, second, mday, static_cast<long long>(month) + 1,
          static_cast<long long>(year) + 1900, dst ? " DST" : "", next_update, static_cast<long long>(now),
          static_cast<long long>(phone->local_offset));

  phone->midnight_today = offset_between(local_midnight(static_cast<time_t>(t)), phone->local_offset);
  int64_t tomorrow = offset_between(t, (static_cast<int64_t>(hour) - 36) * 3600);
  phone->midnight_next = offset_between(local_midnight(static_cast<time_t>(tomorrow)), phone->local_offset);
  QZ_TRACE(DEBUG_EVSIP, "Midnights (local wall clock): today %lli, next %lli",
           static_cast<long long>(phone->midnight_today + phone->local_offset),
           static_cast<long long>(phone->midnight_next + phone->local_offset));

  ploop_message_post_i(PMSG_EVSIP_HEARTBEAT, next_update);
  controller_pbx_reply_to_time_message(pbx_time, now);
  int64_t debug_seconds = qz_dur_to_secs(debug_get_time());
  controller_device_send_time_message(pbx_time, debug_seconds);
  QZ_WARN(DEBUG_EVSIP, "LOG_TIME_DELTA :: PHONE=%lld, PBX=%lli", static_cast<long long>(debug_seconds),
          static_cast<long long>(pbx_time));
}
