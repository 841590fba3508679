// The "time" and "locale" parts of the state document.

#include <ctime>

#include "base/qzc/time/qz_time.h"
#include "phone/action/action_state.h"
#include "phone/action/state_offline.h"
#include "phone/action/state_parts.h"
#include "phone/dictionary/dictionary.h"

namespace {

// Writes the time and language, and supplies the clock readings other code needs. Both readings
// start from time_internal_clock: wall time adds local_offset, Unix time subtracts clock_offset.
// last_minute is kept between polls; its initial -1 matches no real minute and marks the first
// poll.
int last_minute = -1;

error_code render_time(action *, arbitree_node *object) {
  const phone_offline_state_record *s = phone_offline_state();
  int64_t ms = qz_dur_to_ms(time_internal_clock());
  struct tm wall;
  state_clock_wall_time(&wall);
  arbitree_node *date = nullptr;
  error_code err = arbitree_add_integer_to_object(object, "system_clock", ms);
  // The offset is in seconds, hence the factor: 5000000 ms with an offset of 3600 gives 1400000.
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "unix_clock", ms - 1000 * s->clock_offset);
  if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(object, &date, "date_time");
  // struct tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
  const struct {
    const char *name;
    int64_t value;
  } fields[] = {{"year", wall.tm_year + 1900LL}, {"month", wall.tm_mon + 1}, {"day", wall.tm_mday},
                {"hour", wall.tm_hour},          {"minute", wall.tm_min},   {"second", wall.tm_sec}};
  for (const auto &f : fields) {
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(date, f.name, f.value);
  }
  // A negative tm_isdst means unknown and is written as false.
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(date, "dst", wall.tm_isdst > 0);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(date, "day_of_week", wall.tm_wday);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(date, "day_of_year", wall.tm_yday);
  return err;
}

// Seconds are rendered but do not count as a change; a new minute does.
bool poll_time(state_handler *) {
  struct tm wall;
  state_clock_wall_time(&wall);
  // The first poll only learns the minute.
  bool changed = last_minute >= 0 && wall.tm_min != last_minute;
  last_minute = wall.tm_min;
  return changed;
}

error_code render_locale(action *, arbitree_node *object) {
  const char *locale = dictionary_get_locale();
  // A null locale becomes an empty string, so "lang" is still added.
  return arbitree_add_string_to_object(object, "lang", locale ? locale : "");
}

state_handler clock_parts[] = {
    {nullptr, STATE_TYPE_NONE, "time", ACTION_FEATURE_BASIC, true, render_time, poll_time, 0, 0, 0, false},
    {nullptr, STATE_TYPE_NONE, "locale", ACTION_FEATURE_BASIC, true, render_locale, nullptr, 0, 0, 0, false},
};

}  // namespace

void state_clock_wall_time(struct tm *out) {
  time_t t = static_cast<time_t>(qz_dur_to_secs(time_internal_clock()) + phone_offline_state()->local_offset);
  *out = {};
  localtime_r(&t, out);
}

int64_t state_clock_unix_seconds() {
  // Whole seconds, the scale of call and meeting start times.
  return qz_dur_to_secs(time_internal_clock()) - phone_offline_state()->clock_offset;
}

STATE_REGISTER_GROUP(clock, clock_parts)
