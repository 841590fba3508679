// The choice between workers and the calling thread alone, on simulated machines:
// each picture costs what its way costs there, and the choice must come
// close to the better way's time, and follow the machine when it changes.

#include "codecs/video/h264/common/h264_thread_choice.h"

#include <gtest/gtest.h>

namespace {

struct stretch {
  int pictures;
  int64_t unthreaded, threaded;  // cost of a picture each way
  // Of each of the first two pictures the workers take after the caller
  // coded alone, where not 0: they wake, and fill the parser's lead.
  int64_t threaded_start;
};

struct choice_case {
  const char *name;
  bool busy_at_start;
  stretch machine[2];
  // Of the better way's time, at most: the first 32 pictures go to the
  // workers whatever they cost, and each try of the other way costs a few.
  // Tries grow rare while they lose, so cores given back are found late.
  double most;
};

TEST(H264ThreadChoice, ComesCloseToTheBetterWay) {
  const choice_case cases[] = {
      {"free cores", false, {{3000, 15, 10}, {0, 0, 0}}, 1.03},
      {"cores taken a while, workers slow to start", false, {{300, 15, 60, 0}, {2700, 15, 10, 40}}, 1.2},
      {"busy cores", false, {{3000, 10, 40}, {0, 0, 0}}, 1.06},
      {"busy cores, seen at the start", true, {{3000, 10, 40}, {0, 0, 0}}, 1.03},
      {"free cores, thought busy", true, {{3000, 15, 10}, {0, 0, 0}}, 1.03},
      {"alike", false, {{3000, 10, 10}, {0, 0, 0}}, 1.0},
      {"cores taken", false, {{1000, 15, 10}, {2000, 15, 60}}, 1.06},
      {"cores given back", false, {{1000, 10, 60}, {2000, 15, 10}}, 1.25},
  };
  for (const choice_case &c : cases) {
    SCOPED_TRACE(c.name);
    h264_thread_choice_t choice;
    h264_thread_choice_init(&choice, c.busy_at_start);
    int64_t busy = 0, best = 0;
    int threaded_run = 0;
    for (const stretch &s : c.machine) {
      for (int i = 0; i < s.pictures; i++) {
        const bool threaded = h264_thread_choice_next(&choice, busy);
        threaded_run = threaded ? threaded_run + 1 : 0;
        busy += !threaded ? s.unthreaded : threaded_run <= 2 && s.threaded_start ? s.threaded_start : s.threaded;
      }
      best += s.pictures * (s.threaded < s.unthreaded ? s.threaded : s.unthreaded);
    }
    EXPECT_LE(static_cast<double>(busy), c.most * static_cast<double>(best)) << static_cast<double>(busy) / static_cast<double>(best);
  }
}

TEST(H264ThreadChoice, ShortStreamsStayThreaded) {
  h264_thread_choice_t choice;
  h264_thread_choice_init(&choice, false);
  int64_t busy = 0;
  for (int i = 0; i < 32; i++) {
    ASSERT_TRUE(h264_thread_choice_next(&choice, busy)) << "picture " << i;
    busy += 100;
  }
}

// A choice started alone codes `pictures`, each costing what `cost` says
// (given the picture's index, its way and the threaded pictures before it),
// each threaded one told to the choice: how many were threaded.
template <typename Cost, typename Before>
int threaded_pictures_of(int pictures, Cost cost, Before before) {
  h264_thread_choice_t choice;
  h264_thread_choice_init(&choice, true);
  h264_thread_choice_start_alone(&choice);
  int64_t busy = 0;
  int threaded_run = 0, threaded_pictures = 0;
  for (int i = 0; i < pictures; i++) {
    before(&choice, i);
    const bool threaded = h264_thread_choice_next(&choice, busy);
    threaded_run = threaded ? threaded_run + 1 : 0;
    const int64_t c = cost(threaded, threaded_run, threaded_pictures);
    busy += c;
    if (threaded) {
      threaded_pictures++;
      h264_thread_choice_threaded_picture(&choice, c);
    }
  }
  return threaded_pictures;
}

// Told each threaded picture's cost, a try of the workers ends on its first
// picture that costs over twice one picture alone; a try whose first
// pictures pay for waking the workers, but no more than that, is kept.
TEST(H264ThreadChoice, TryEndsOnItsFirstFarSlowerPicture) {
  struct row {
    const char *name;
    int64_t unthreaded, threaded, threaded_first;
    int most_threaded, least_threaded;  // of 300 pictures
  } rows[] = {
      {"threads ten times slower", 10, 100, 100, 3, 1},
      {"threads twice as fast, slow to wake", 10, 5, 15, 300, 280},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const int threaded_pictures = threaded_pictures_of(
        300,
        [&](bool threaded, int run, int) { return !threaded ? r.unthreaded : run == 1 ? r.threaded_first : r.threaded; },
        [](h264_thread_choice_t *, int) {});
    EXPECT_LE(threaded_pictures, r.most_threaded);
    EXPECT_GE(threaded_pictures, r.least_threaded);
  }
}

// While the processors' idle time says other work takes them, the caller
// alone tries no workers, however long it codes; once they are free again
// the workers are tried and kept where faster, even when every fourth
// picture waits for a worker that woke late.
TEST(H264ThreadChoice, TheProcessorsIdleTimeRulesTheTries) {
  struct row {
    const char *name;
    int64_t unthreaded, threaded, late;  // late: every fourth threaded picture
    int busy_pictures;                   // of 3000, the first ones
    int most_threaded, least_threaded;
  } rows[] = {
      {"busy throughout, threads slower", 10, 100, 100, 3000, 0, 0},
      {"busy throughout, threads faster", 20, 10, 10, 3000, 0, 0},
      {"busy, then free with threads faster", 20, 10, 10, 1000, 2000, 1900},
      {"free, threads faster but some pictures late", 20, 8, 45, 0, 3000, 2900},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const int threaded_pictures = threaded_pictures_of(
        3000,
        [&](bool threaded, int, int before) { return !threaded ? r.unthreaded : before % 4 == 3 ? r.late : r.threaded; },
        [&](h264_thread_choice_t *c, int i) { h264_thread_choice_set_processors_busy(c, i < r.busy_pictures); });
    EXPECT_LE(threaded_pictures, r.most_threaded);
    EXPECT_GE(threaded_pictures, r.least_threaded);
  }
}

}  // namespace
