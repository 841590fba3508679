// Store paths handed to the user interface and not yet written. Each
// reservation creates an empty file; a caller that asks again and again
// without writing must not fill the store with them.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/contacts/action_im_reservations.h"

namespace {

struct reservation {
  char file[PATH_CHARS * 4];
  time_t made;
};

reservation reservations[ACTION_IM_RESERVATIONS_MAX];
size_t held;

time_t now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

// Written to, moved or removed since: no longer ours to count.
bool still_unused(const reservation &r) {
  struct stat st;
  return lstat(r.file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

void drop(size_t i) {
  memmove(&reservations[i], &reservations[i + 1], (held - i - 1) * sizeof reservations[0]);
  held--;
}

}  // namespace

bool action_im_reservation_room() {
  for (size_t i = held; i-- > 0;)
    if (!still_unused(reservations[i])) drop(i);
  if (held < ACTION_IM_RESERVATIONS_MAX) return true;
  // The oldest is given up once the interface has surely stopped writing it.
  if (now() - reservations[0].made < ACTION_IM_RESERVATION_KEPT_S) {
    QZ_WARN(DEBUG_ACTION, "Refusing a store path: %zu reserved paths are still unused", held);
    return false;
  }
  QZ_WARN(DEBUG_ACTION, "Removing the oldest of %zu unused reserved store paths", held);
  unlink(reservations[0].file);
  drop(0);
  return true;
}

void action_im_reservation_made(const char *file) {
  if (held == ACTION_IM_RESERVATIONS_MAX) return;
  reservation &r = reservations[held++];
  snprintf(r.file, sizeof r.file, "%s", file);
  r.made = now();
}
