/*
 * Runs slow jobs one at a time on a single thread, oldest id first, from a fixed table of slots
 * guarded by the lock in cond. Adding a job fills a slot and wakes the thread, which runs it with
 * the lock released and then marks it done. Call and boot-history jobs are released by the thread
 * itself; the other kinds keep their slot and result until the owner cancels them.
 * blocking_task_create must come first, because it sets up the lock and the table.
 */
#include "phone/common/blockingtask/blocking_task.h"

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"
#include "phone/common/desktop/white_label.h"
#include "phone/common/upgrade/controller_upgrade.h"
#include "phone/net/net_getaddrinfo.h"

namespace {

enum : int { QUEUED = 0, RUNNING = 1, DONE = 2 };

// The slot owns all four pointers: the inputs are copies, so the caller's request may go away as
// soon as the job is added, and release frees them with the list.
struct lookup {
  char *host;
  char *service;
  addrinfo *hints;
  addrinfo *list;
  error_code err;
};

struct slot {
  // Zero marks a free slot. The status cannot tell, since free slots are DONE too.
  blocking_task_id id;
  int kind;
  union {
    unsigned char block[BLOCKING_TASK_BLOCK_SIZE];
    blocking_task_call_block call;
    lookup name_lookup;
    struct {
      char first[512];
      char second[512];
      unsigned char result[BLOCKING_TASK_RESULT_SIZE];
    } texts;
    // Only the pointer is kept, so the caller's text must stay valid until the save has run.
    const char *white_label;
  } payload;
  int status;
  // Set when the owner gives up a queued or running job; the thread then releases the slot on its
  // next pass.
  bool cancelled;
};

// Plain storage: the thread runs until _exit.
os_cond cond;
// Lookups and text jobs share slots 0 and 1; later kinds have a pair each.
slot slots[BLOCKING_TASK_SLOTS];
// Ids only grow, which lets the thread use them as the running order.
blocking_task_id last_id;

addrinfo *copy_hints(const addrinfo *hints) {
  // Zeroed because getaddrinfo requires the hint fields not copied here to be zero or null.
  auto *copy = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
  if (!copy) return nullptr;
  copy->ai_flags = hints->ai_flags;
  copy->ai_family = hints->ai_family;
  copy->ai_socktype = hints->ai_socktype;
  copy->ai_protocol = hints->ai_protocol;
  return copy;
}

// Under the lock.
void release(slot *t) {
  if (t->kind == BLOCKING_TASK_GETADDRINFO) {
    lookup &l = t->payload.name_lookup;
    free(l.host);
    free(l.service);
    free(l.hints);
    if (l.list) freeaddrinfo(l.list);
  }
  // fill and run rely on this zeroing: strncpy leaves the last byte of each text untouched as its
  // terminator, and a lookup starts with a null list.
  memset(&t->payload, 0, sizeof t->payload);
  t->id = 0;
  t->status = DONE;
  t->cancelled = false;
}

// Under the lock.
slot *find(blocking_task_id id) {
  // Id 0 would otherwise match a free slot.
  QZ_ASSERT(id != 0);
  slot *t = nullptr;
  for (slot &s : slots)
    if (s.id == id) t = &s;
  QZ_ASSERT(t != NULL);
  QZ_ASSERT(!t->cancelled);
  return t;
}

// Under the lock; false when a copy failed.
bool fill(slot *t, int kind, const void *request) {
  switch (kind) {
    case BLOCKING_TASK_GETADDRINFO: {
      auto *r = static_cast<const blocking_task_getaddrinfo_request *>(request);
      lookup &l = t->payload.name_lookup;
      l.host = strdup(r->host ? r->host : "");
      l.service = r->service ? strdup(r->service) : nullptr;
      l.hints = r->hints ? copy_hints(r->hints) : nullptr;
      if (!l.host || (r->service && !l.service) || (r->hints && !l.hints)) {
        // The caller sets the kind only after fill succeeds, but release needs it now to free the
        // copies that were made.
        t->kind = kind;
        release(t);
        return false;
      }
      return true;
    }
    case BLOCKING_TASK_NOTHING: {
      auto *r = static_cast<const blocking_task_texts *>(request);
      strncpy(t->payload.texts.first, r->first ? r->first : "", sizeof t->payload.texts.first - 1);
      strncpy(t->payload.texts.second, r->second ? r->second : "", sizeof t->payload.texts.second - 1);
      return true;
    }
    case BLOCKING_TASK_CALL:
      // Reads the full block size whatever the job uses, so the request must be that large.
      memcpy(t->payload.block, request, BLOCKING_TASK_BLOCK_SIZE);
      return true;
    case BLOCKING_TASK_SAVE_WHITE_LABEL:
      t->payload.white_label = static_cast<const char *>(request);
      return true;
    default:
      return true;
  }
}

// Called without the lock. The slot stays put meanwhile, because add replaces only QUEUED jobs and
// cancel releases only DONE ones.
void run(slot *t) {
  switch (t->kind) {
    case BLOCKING_TASK_GETADDRINFO: {
      lookup &l = t->payload.name_lookup;
      QZ_INFO(DEBUG_PHONE, "Call getaddrinfo(%s)", l.host);
      l.err = net_getaddrinfo(l.host, l.service, l.hints, &l.list);
      QZ_INFO(DEBUG_PHONE, "getaddrinfo(%s) returned %i", l.host, l.err);
      break;
    }
    case BLOCKING_TASK_NOTHING: {
      int zero = 0;
      memcpy(t->payload.texts.result, &zero, sizeof zero);
      break;
    }
    case BLOCKING_TASK_CALL:
      t->payload.call.function(t->payload.block);
      break;
    case BLOCKING_TASK_CLEAR_BOOT_HISTORY: {
      qz_time start = time_internal_clock();
      firmware_boot_history_clear();
      QZ_INFO(DEBUG_FW, "Completed clearing boot history (%llds)",
              static_cast<long long>(qz_dur_to_secs(time_internal_clock() - start)));
      break;
    }
    case BLOCKING_TASK_SAVE_WHITE_LABEL:
      white_label_save(t->payload.white_label);
      break;
  }
}

void *blocking_task_thread(void *) {
  os_cond_obtain(&cond);
  for (;;) {
    // Sweeping before choosing means a job cancelled while queued never runs. One cancelled while
    // running is DONE by the next pass and is released here.
    for (slot &s : slots)
      if (s.id != 0 && s.cancelled && s.status != RUNNING) release(&s);
    slot *next = nullptr;
    // Picks the lowest id whatever the slot: id 5 in slot 3 runs before id 6 in slot 0.
    for (slot &s : slots)
      if (s.id != 0 && s.status != DONE && (!next || s.id < next->id)) next = &s;
    if (!next) {
      os_cond_wait(&cond);
      continue;
    }
    next->status = RUNNING;
    os_cond_release(&cond);
    run(next);
    // The owner may be looking at the slot from the phone loop right now.
    os_cond_obtain(&cond);
    next->status = DONE;
    // These kinds have no result to fetch, so their id is invalid from here on. Cancelled ones are
    // left to the sweep above.
    if (!next->cancelled && (next->kind == BLOCKING_TASK_CALL || next->kind == BLOCKING_TASK_CLEAR_BOOT_HISTORY))
      release(next);
  }
}

}  // namespace

bool blocking_task_create() {
  // The lock must exist before the thread starts, as taking it is the thread's first act.
  os_cond_init(&cond);
  os_cond_obtain(&cond);
  for (slot &s : slots) {
    memset(&s, 0, sizeof s);
    s.status = DONE;
  }
  os_cond_release(&cond);
  qz_thread thread;
  if (qz_thread_create(&thread, blocking_task_thread, nullptr, "Blocking Task", -1) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PHONE, "Failed to create thread");
    return false;
  }
  return true;
}

blocking_task_id blocking_task_add(int kind, const void *request) {
  os_cond_obtain(&cond);
  slot *t = nullptr;
  if (kind == BLOCKING_TASK_GETADDRINFO || kind == BLOCKING_TASK_NOTHING) {
    // A finished lookup still holds its slot until cancelled, so two uncancelled ones make further
    // requests return 0.
    for (size_t i : {0, 1})
      if (!t && slots[i].id == 0) t = &slots[i];
    if (!t) {
      os_cond_release(&cond);
      return 0;
    }
  } else {
    QZ_ASSERT(kind >= BLOCKING_TASK_CALL && kind <= BLOCKING_TASK_SAVE_WHITE_LABEL, "kind=%i", kind);
    // Kind 2 gets slots 2 and 3, kind 3 gets 4 and 5, kind 4 gets 6 and 7.
    slot *pair = &slots[(kind - 1) * 2];
    for (int i = 0; i < 2; i++) {
      if (pair[i].id != 0 && pair[i].status == QUEUED && !pair[i].cancelled) {
        // Not started yet: the newer request takes its place and its id.
        if (kind != BLOCKING_TASK_CLEAR_BOOT_HISTORY) fill(&pair[i], kind, request);
        blocking_task_id id = pair[i].id;
        os_cond_release(&cond);
        return id;
      }
    }
    // The later free slot wins, so with both free a call job lands in slot 3.
    for (int i = 0; i < 2; i++)
      if (pair[i].id == 0) t = &pair[i];
    QZ_ASSERT(t);
  }
  // On failure the id is still 0, so the slot remains free.
  if (!fill(t, kind, request)) {
    os_cond_release(&cond);
    return 0;
  }
  t->id = ++last_id;
  t->kind = kind;
  t->status = QUEUED;
  t->cancelled = false;
  blocking_task_id id = t->id;
  os_cond_broadcast(&cond);
  os_cond_release(&cond);
  return id;
}

bool blocking_task_complete(blocking_task_id id, void *result) {
  os_cond_obtain(&cond);
  slot *t = find(id);
  bool done = t->status == DONE;
  // An unfinished job leaves the result untouched, as do kinds that have none. The lookup list is
  // handed out by pointer and dies with the cancel.
  if (done && result) {
    if (t->kind == BLOCKING_TASK_GETADDRINFO) {
      auto *r = static_cast<blocking_task_getaddrinfo_result *>(result);
      r->list = t->payload.name_lookup.list;
      r->err = t->payload.name_lookup.err;
    } else if (t->kind == BLOCKING_TASK_NOTHING) {
      memcpy(result, t->payload.texts.result, BLOCKING_TASK_RESULT_SIZE);
    }
  }
  os_cond_release(&cond);
  return done;
}

// Ends the owner's use of the id: a second cancel or a later complete fails the assertions in
// find.
void blocking_task_cancel(blocking_task_id id) {
  os_cond_obtain(&cond);
  slot *t = find(id);
  if (t->status == DONE) {
    release(t);
  } else {
    t->cancelled = true;
    // Wakes an idle thread so that the slot is freed without waiting for another job.
    os_cond_broadcast(&cond);
  }
  os_cond_release(&cond);
}
