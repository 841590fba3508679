// The kernel back end of the loop on epoll. A waitable is in the epoll set
// only while its interest is not 0: epoll reports errors and hang-ups even
// without interest, and such a waitable must not be woken.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/qzc/debug/debug.h"
#include "base/qzloop/qzloop_internal.h"

namespace {

// Limits one poll, not the number of waitables: epoll is level-triggered here, so descriptors
// beyond 64 are reported by a later poll.
constexpr int MAX_EVENTS = 64;

// Both directions may be set: an interest of 3 gives EPOLLIN and EPOLLOUT.
uint32_t epoll_mask(int interest) {
  uint32_t m = 0;
  if (interest & QZLOOP_READABLE) m |= EPOLLIN;
  if (interest & QZLOOP_WRITABLE) m |= EPOLLOUT;
  return m;
}

int ctl(qzloop *loop, int op, qzloop_waitable *w, int interest) {
  epoll_event ev{};
  ev.events = epoll_mask(interest);
  // The kernel hands this pointer back in qzloop_poll_linux, so the waitable must not move or be
  // freed while it is in the set.
  ev.data.ptr = w;
  return epoll_ctl(loop->kqueue_fd, op, static_cast<int>(w->descriptor), &ev);
}

}  // namespace

error_code qzloop_waitable_register_linux(qzloop *loop, qzloop_waitable *w) {
  if (w->enabled && w->interest) {
    int ret = ctl(loop, EPOLL_CTL_ADD, w, w->interest);
    QZ_ASSERT(ret >= 0);
  }
  return ERROR_SUCCESS;
}

error_code qzloop_waitable_modify_linux(qzloop *loop, qzloop_waitable *w, int interest) {
  int old = w->interest;
  // The old and new interest choose the operation: 0 to 1 adds, 1 to 3 modifies, 3 to 0 removes.
  // An equal value needs no system call.
  if (w->enabled && old != interest) {
    int ret;
    if (!old) ret = ctl(loop, EPOLL_CTL_ADD, w, interest);
    else if (!interest) ret = ctl(loop, EPOLL_CTL_DEL, w, 0);
    else ret = ctl(loop, EPOLL_CTL_MOD, w, interest);
    QZ_ASSERT(ret >= 0);
  }
  // Stored for a waitable that is not enabled too, although the kernel is not told.
  w->interest = interest;
  return ERROR_SUCCESS;
}

error_code qzloop_waitable_unregister_linux(qzloop *loop, qzloop_waitable *w) {
  // Such a waitable is not in the set, and removing it would fail and trip the assertion below.
  if (!w->enabled || !w->interest) return ERROR_SUCCESS;
  int ret = ctl(loop, EPOLL_CTL_DEL, w, 0);
  QZ_ASSERT(ret >= 0, "kevent: %m");
  return ERROR_SUCCESS;
}

bool qzloop_poll_linux(qzloop *loop, int64_t wait_ms) {
  epoll_event events[MAX_EVENTS];
  // epoll_wait takes an int, so longer waits are cut to INT_MAX and any negative wait becomes -1,
  // which blocks without limit.
  int timeout = wait_ms < 0 ? -1 : wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms);
  int ret = epoll_wait(loop->kqueue_fd, events, MAX_EVENTS, timeout);
  // A signal ends the wait early without an error; the step goes on to its timers.
  if (ret < 0 && errno == EINTR) return false;
  QZ_ASSERT(ret >= 0, "kqueue: %m");
  for (int i = 0; i < ret; i++) {
    auto *w = static_cast<qzloop_waitable *>(events[i].data.ptr);
    uint32_t e = events[i].events;
    // Errors and hang-ups reach whichever direction is watched, as a
    // readable or writable end of stream would.
    bool failed = e & (EPOLLERR | EPOLLHUP);
    bool readable = (e & EPOLLIN) || (failed && (w->interest & QZLOOP_READABLE));
    bool writable = (e & EPOLLOUT) || (failed && (w->interest & QZLOOP_WRITABLE));
    if (readable) w->callback(w, w->descriptor, w->enabled, QZLOOP_READABLE, w->arg);
    if (writable) w->callback(w, w->descriptor, w->enabled, QZLOOP_WRITABLE, w->arg);
  }
  return ret > 0;
}

void qzloop_destroy_linux(qzloop *loop) {
  if (loop->kqueue_fd >= 0) close(loop->kqueue_fd);
  // Resetting to -1 keeps a second call from closing a descriptor number that may have been
  // reused.
  loop->kqueue_fd = -1;
}

bool qzloop_platform_open(qzloop *loop) {
  loop->kqueue_fd = epoll_create1(EPOLL_CLOEXEC);
  return loop->kqueue_fd >= 0;
}

// Overwrites all five operations of the default table, so the generic list is no longer used.
void qzloop_platform_init(qzloop *loop) {
  loop->ops.waitable_register = qzloop_waitable_register_linux;
  loop->ops.waitable_modify = qzloop_waitable_modify_linux;
  loop->ops.waitable_unregister = qzloop_waitable_unregister_linux;
  loop->ops.poll = qzloop_poll_linux;
  loop->ops.destroy = qzloop_destroy_linux;
}
