#include "codecs/video/h264/common/h264_thread_choice.h"

#include <sched.h>

namespace {

// The first picture after a change waits for the workers to drain, or
// wakes them: it is not timed. Going to the workers, the second is not
// either: the parser reads one picture ahead, so that picture pays for the
// workers' start on the first.
int32_t settle_of(const h264_thread_choice_t *c) { return c->threaded ? 2 : 1; }
constexpr int32_t kTimed = 8;
// A try that is already this far behind after its first two timed pictures
// ends, so that a try of the slower way costs little; one picture alone is
// too often one a busy neighbour took the processor from.
constexpr int32_t kEarly = 2;
constexpr int32_t kFirstTry = 32;
constexpr int32_t kFirstInterval = 32;
constexpr int32_t kMaxInterval = 1024;

void change_way(h264_thread_choice_t *c) {
  c->threaded = !c->threaded;
  c->pictures = 1;  // this one settles
}

void time_again(h264_thread_choice_t *c, int64_t busy) {
  c->pictures = settle_of(c) + 1;
  c->timed_from = busy;
}

// The try lost: back to the other way, and try less often.
void try_lost(h264_thread_choice_t *c) {
  c->probing = false;
  c->interval = c->interval * 4 < kMaxInterval ? c->interval * 4 : kMaxInterval;
  c->until_try = c->interval;
  change_way(c);
}

// A try of the workers on processors known to be free.
bool judged_whole(const h264_thread_choice_t *c) {
  return c->threaded && c->processors_known && !c->processors_busy;
}

}  // namespace

void h264_thread_choice_init(h264_thread_choice_t *c, bool busy_machine) {
  *c = h264_thread_choice_t{};
  c->threaded = true;
  c->interval = kFirstInterval;
  c->until_try = busy_machine ? 0 : kFirstTry;
}

bool h264_one_processor() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
}

void h264_thread_choice_start_alone(h264_thread_choice_t *c) {
  c->threaded = false;
  c->until_try = kTimed;
}

void h264_thread_choice_start(h264_thread_choice_t *c) {
  const bool busy = h264_machine_is_busy();
  h264_thread_choice_init(c, busy);
  if (busy) h264_thread_choice_start_alone(c);
  c->watching = true;
  h264_processor_watch_init(&c->watch, busy);
}

void h264_thread_choice_set_processors_busy(h264_thread_choice_t *c, bool busy) {
  c->processors_known = true;
  c->processors_busy = busy;
}

bool h264_thread_choice_next(h264_thread_choice_t *c, int64_t busy) {
  if (c->watching) h264_thread_choice_set_processors_busy(c, h264_processor_watch_busy(&c->watch));
  c->pictures++;
  const int32_t timed = c->pictures - settle_of(c) - 1;
  if (timed <= 0) {
    c->timed_from = busy;
    return c->threaded;
  }
  const int64_t spent = busy - c->timed_from;
  const int64_t other = c->cost[!c->threaded];
  if (c->probing && timed >= kEarly && other > 0 && spent > other * timed * 5 / 4 && !judged_whole(c)) {
    c->cost[c->threaded] = spent / timed;
    try_lost(c);
    return c->threaded;
  }
  if (timed < kTimed) return c->threaded;
  const int64_t cost = spent / kTimed > 0 ? spent / kTimed : 1;
  c->cost[c->threaded] = cost;
  if (c->probing) {
    // Kept only when clearly faster: timings on a busy machine are noisy.
    if (cost * 10 >= other * 9) {
      try_lost(c);
      return c->threaded;
    }
    c->probing = false;
    c->interval = kFirstInterval;
    c->until_try = c->interval;
  } else if (!c->threaded && c->processors_busy) {
    // Workers would wait there for each other's turns on the processors:
    // no try of them costs anything while the idle time says so.
  } else {
    c->until_try -= kTimed;
    // Much slower than the other way was: the machine has changed. (A try
    // that loses updates the other way's time, so this does not repeat.)
    if (c->until_try <= 0 || (other > 0 && cost > other * 3 / 2)) {
      c->probing = true;
      change_way(c);
      return c->threaded;
    }
  }
  time_again(c, busy);
  return c->threaded;
}

void h264_thread_choice_threaded_picture(h264_thread_choice_t *c, int64_t spent) {
  const int64_t alone = c->cost[0];
  if (!c->probing || !c->threaded || alone <= 0 || spent <= alone * 2 || judged_whole(c)) return;
  c->cost[1] = spent;
  try_lost(c);
}
