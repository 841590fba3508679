/*
 * Hands back the caller's timer, first creating it if its recorded loop is not the current phone
 * loop; a zeroed record therefore counts as uncreated.
 */
#include "phone/common/controller/controller_timer.h"

#include "base/qzc/debug/debug.h"
#include "phone/common/ploop/ploop.h"

qzloop_timer *controller_timer_get(controller_timer *timer, const char *name) {
  qzloop *loop = ploop_get();
  if (timer->loop != loop) {
    error_code err = qzloop_timer_create(loop, name, &timer->timer);
    QZ_ASSERT(err == ERROR_SUCCESS, "qzloop_timer_create(%s): %p{error}", name, static_cast<const void *>(&err));
    timer->loop = loop;
  }
  return &timer->timer;
}
