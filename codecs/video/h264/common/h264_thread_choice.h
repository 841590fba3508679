#pragma once
// Whether the workers or the calling thread alone code the next picture.
// Workers pay off only while the machine gives them processors: on busy
// cores a preempted worker holds up every row below its own, and one
// thread is faster. Both ways are timed by the caller's own time in the
// codec per picture, which counts its waits for the workers; the faster
// way is kept, and the other is tried again now and then.

#include <cstdint>

#include "codecs/video/h264/common/h264_processor_idle.h"

struct h264_thread_choice_t {
  bool threaded;
  bool probing;        // trying the other way for a few pictures
  int32_t pictures;    // started since the way last changed or was timed
  int64_t timed_from;  // the caller's time when the timed stretch began
  int64_t cost[2];     // time per picture, unthreaded and threaded; 0 unknown
  int32_t interval;    // pictures between tries
  int32_t until_try;
  // What the processors' idle time says, once known: busy ones (other work
  // takes most of them) get no try of the workers from the calling thread
  // alone; on free ones a try of the workers is judged over its whole
  // timing, since a picture there now and then waits for a worker that
  // woke late. Followed by a watch when started through
  // h264_thread_choice_start.
  bool processors_known;
  bool processors_busy;
  bool watching;
  h264_processor_watch_t watch;
};

// The first try of the calling thread alone comes after 32 pictures, so
// that short streams are coded as asked; on a machine that is already busy
// it comes after the first few.
void h264_thread_choice_init(h264_thread_choice_t *c, bool busy_machine);
// Starts with the calling thread alone and tries the threads once it is
// timed: a try that loses ends after its first timed picture, while a
// start with threads on busy cores holds them for a whole timing.
void h264_thread_choice_start_alone(h264_thread_choice_t *c);
// Starts as the processors this thread may use allow: on busy ones with
// the calling thread alone, timed first, since threads there often cost
// several times one thread's time; then follows the processors' idle time.
void h264_thread_choice_start(h264_thread_choice_t *c);
// Whether this thread may run on one processor only: a thread waiting
// there for another one sees no progress until it gives the processor up.
bool h264_one_processor();
// What the processors' idle time says, where the choice does not watch it.
void h264_thread_choice_set_processors_busy(h264_thread_choice_t *c, bool busy);
// A picture starts, `busy` being the caller's time in the codec so far
// (any unit): whether workers code it.
bool h264_thread_choice_next(h264_thread_choice_t *c, int64_t busy);
// A picture the workers coded took `spent` (the unit of `busy`): during a
// try of the workers, one that cost over twice the calling thread's time
// alone ends the try at once. On cores that other processes keep busy a
// threaded picture can cost ten pictures alone, so the try's untimed
// first pictures alone cost more than all it could gain.
void h264_thread_choice_threaded_picture(h264_thread_choice_t *c, int64_t spent);
