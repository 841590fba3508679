/*
 * Routes each published value to the subscribers of its type and offers mailboxes as ready-made
 * subscribers. The low bits of the type choose a bucket of groups, and each group lists its
 * subscriber records in order of arrival. Publishing walks that list with a frame on the stack
 * that unsubscribing can adjust. A mailbox plugs in through its received function and is drained
 * through poll, its entries moving between pool and queue. Subscriber records and mailboxes must
 * stay alive while subscribed.
 */
#include "base/qzc/ds/msg_bus.h"

#include "base/qzc/debug/debug.h"

// A publish walking a group keeps its next subscriber here, so that an
// unsubscribe from a callback can step it past the removed record.
struct msg_bus_publish_frame {
  msg_bus_subscriber *next;
  // Links nested publishes, innermost first, so an unsubscribe can reach the outer walks too.
  msg_bus_publish_frame *outer;
};

namespace {
msg_bus_group *find_group(msg_bus *bus, uint32_t type) {
  // The mask needs a power-of-two bucket count; types 5 and 2053 both land in bucket 5 and are
  // told apart by the comparison below.
  dlist *bucket = &bus->buckets[type & (MSG_BUS_BUCKETS - 1)];
  for (auto *g = static_cast<msg_bus_group *>(dlist_head(bucket)); g; g = static_cast<msg_bus_group *>(dlist_next_i(g)))
    if (g->type == type) return g;
  return nullptr;
}

error_code subscribe(msg_bus *bus, uint32_t type, msg_bus_callback callback, void *user, msg_bus_subscriber *s) {
  s->link.next = s->link.prev = nullptr;
  s->type = type;
  s->user = user;
  s->callback = callback;
  os_recursive_lock_obtain(&bus->lock);
  msg_bus_group *g = find_group(bus, type);
  if (!g) {
    // Groups are not given back when their last subscriber leaves, so each distinct type holds a
    // slot for the life of the bus.
    g = static_cast<msg_bus_group *>(freelist_alloc_i(&bus->group_pool));
    if (!g) {
      os_recursive_lock_release(&bus->lock);
      return ERROR_OUT_OF_MEMORY;
    }
    g->type = type;
    dlist_init(&g->subscribers);
    dlist_push_back_i(&bus->buckets[type & (MSG_BUS_BUCKETS - 1)], g);
  }
  dlist_push_back_i(&g->subscribers, s);
  os_recursive_lock_release(&bus->lock);
  return ERROR_SUCCESS;
}

// ---- mailboxes

struct mailbox_entry {
  dlist_node link;
  uint32_t type;
  uintptr_t datum;
};
static_assert(sizeof(mailbox_entry) == 32);

void enqueue(msg_bus_mailbox *mailbox, uint32_t type, uintptr_t datum) {
  auto *entry = static_cast<mailbox_entry *>(freelist_alloc_i(&mailbox->pool));
  if (!entry) {
    switch (mailbox->drop_policy) {
      case MSG_BUS_DROP_NEW: return;
      // Reuses the oldest entry: with 4 entries holding 1 to 4, event 5 overwrites 1 and joins the
      // back.
      case MSG_BUS_DROP_OLDEST: entry = static_cast<mailbox_entry *>(dlist_pop_front(&mailbox->queue)); break;
      case MSG_BUS_DROP_ABORT:
        QZ_ASSERT(entry, "Mailbox %p queue full (%zd items) and drop policy abort()", static_cast<void *>(mailbox),
                  static_cast<ssize_t>(dlist_size(&mailbox->queue)));
        break;
      default:
        QZ_ASSERT(0, "Invalid mailbox->drop_policy = %d, mailbox %p", mailbox->drop_policy,
                  static_cast<void *>(mailbox));
    }
    // A mailbox with no entries at all has nothing to reuse.
    if (!entry) return;
  }
  entry->type = type;
  entry->datum = datum;
  dlist_push_back_i(&mailbox->queue, entry);
}

error_code dequeue(msg_bus_mailbox *mailbox, msg_bus_event *event) {
  auto *entry = static_cast<mailbox_entry *>(dlist_pop_front(&mailbox->queue));
  if (!entry) return ERROR_TRY_AGAIN;
  event->type = entry->type;
  event->datum = entry->datum;
  // The fields are copied out first, since freeing writes the pool's link into the entry.
  freelist_free_i(&mailbox->pool, entry);
  return ERROR_SUCCESS;
}

// Takes no lock of its own. A publish holds the bus's lock, but plain_poll does not, so the caller
// must keep the two from overlapping.
void plain_received(uint32_t type, uintptr_t datum, void *m) { enqueue(static_cast<msg_bus_mailbox *>(m), type, datum); }

error_code plain_poll(msg_bus_mailbox *mailbox, msg_bus_event *event) { return dequeue(mailbox, event); }

void sync_received(uint32_t type, uintptr_t datum, void *m) {
  auto *mailbox = static_cast<msg_bus_mailbox *>(m);
  os_cond_obtain(&mailbox->cond);
  size_t before = dlist_size(&mailbox->queue);
  void *head = dlist_head(&mailbox->queue);
  enqueue(mailbox, type, datum);
  // A new event dropped by a full mailbox leaves size and head unchanged and sends no signal;
  // replacing the oldest of several moves the head.
  if (dlist_size(&mailbox->queue) != before || dlist_head(&mailbox->queue) != head) os_cond_signal(&mailbox->cond);
  os_cond_release(&mailbox->cond);
}

error_code sync_poll(msg_bus_mailbox *mailbox, msg_bus_event *event) {
  os_cond_obtain(&mailbox->cond);
  error_code e = dequeue(mailbox, event);
  os_cond_release(&mailbox->cond);
  return e;
}

// Entries live inside memory, so it must outlast the mailbox's use; 128 bytes aligned to 8 give 4
// entries.
void mailbox_setup(msg_bus_mailbox *mailbox, void *memory, size_t size, int drop_policy) {
  freelist_init_i(&mailbox->pool, memory, sizeof(mailbox_entry), 8, size);
  dlist_init(&mailbox->queue);
  mailbox->drop_policy = drop_policy;
}
}  // namespace

error_code msg_bus_init(msg_bus *bus) {
  for (auto &b : bus->buckets) dlist_init(&b);
  freelist_init_i(&bus->group_pool, bus->groups, sizeof(msg_bus_group), 8, sizeof bus->groups);
  bus->publishing = nullptr;
  bus->lock = {};
  return os_recursive_lock_init(&bus->lock);
}

error_code msg_bus_destroy(msg_bus *bus) { return os_recursive_lock_deinit(&bus->lock); }

error_code msg_bus_subscribe_immediate(msg_bus *bus, uint32_t type, msg_bus_callback callback, void *user,
                                       msg_bus_subscriber *subscriber) {
  return subscribe(bus, type, callback, user, subscriber);
}

error_code msg_bus_subscribe_mailbox(msg_bus *bus, uint32_t type, msg_bus_mailbox *mailbox,
                                     msg_bus_subscriber *subscriber) {
  return subscribe(bus, type, mailbox->received, mailbox, subscriber);
}

error_code msg_bus_unsubscribe(msg_bus *bus, msg_bus_subscriber *subscriber) {
  os_recursive_lock_obtain(&bus->lock);
  msg_bus_group *g = find_group(bus, subscriber->type);
  error_code e = ERROR_INVALID_ARGUMENT;
  // Membership is checked by address, so unsubscribing a record twice returns an error and leaves
  // the links alone.
  if (g && dlist_contains(&g->subscribers, subscriber)) {
    // Must come before the removal, which nulls the link read here.
    for (msg_bus_publish_frame *f = bus->publishing; f; f = f->outer)
      if (f->next == subscriber) f->next = static_cast<msg_bus_subscriber *>(dlist_next_i(subscriber));
    dlist_remove_i(&g->subscribers, subscriber);
    e = ERROR_SUCCESS;
  }
  os_recursive_lock_release(&bus->lock);
  return e;
}

error_code msg_bus_publish(msg_bus *bus, uint32_t type, uintptr_t datum) {
  os_recursive_lock_obtain(&bus->lock);
  msg_bus_group *g = find_group(bus, type);
  if (!g) {
    QZ_TRACE(DEBUG_BASE, "No subscribers for message type %d", static_cast<int>(type));
  } else {
    msg_bus_publish_frame frame{static_cast<msg_bus_subscriber *>(dlist_head(&g->subscribers)), bus->publishing};
    bus->publishing = &frame;
    while (msg_bus_subscriber *s = frame.next) {
      // Advanced before the call, so the callback may remove s itself. A subscriber added during
      // the last one's call is not reached by this walk; one added earlier is.
      frame.next = static_cast<msg_bus_subscriber *>(dlist_next_i(s));
      QZ_TRACE(DEBUG_BASE, "Notifying subscriber %p of message type %d", static_cast<void *>(s),
               static_cast<int>(type));
      s->callback(type, datum, s->user);
    }
    // The frame lives on this stack, so it must be unlinked before returning.
    bus->publishing = frame.outer;
  }
  os_recursive_lock_release(&bus->lock);
  return ERROR_SUCCESS;
}

error_code msg_bus_mailbox_init(msg_bus_mailbox *mailbox, void *memory, size_t size, int drop_policy) {
  mailbox_setup(mailbox, memory, size, drop_policy);
  mailbox->received = plain_received;
  mailbox->poll = plain_poll;
  mailbox->synchronised = false;
  return ERROR_SUCCESS;
}

error_code msg_bus_mailbox_sync_init(msg_bus_mailbox *mailbox, void *memory, size_t size, int drop_policy) {
  mailbox_setup(mailbox, memory, size, drop_policy);
  mailbox->received = sync_received;
  mailbox->poll = sync_poll;
  mailbox->synchronised = true;
  return os_cond_init(&mailbox->cond);
}

void msg_bus_mailbox_sync_destroy(msg_bus_mailbox *mailbox) {
  // The plain form never set up a cond, so passing one here does nothing.
  if (mailbox->synchronised) os_cond_destroy(&mailbox->cond);
}

error_code msg_bus_mailbox_poll(msg_bus_mailbox *mailbox, msg_bus_event *event) { return mailbox->poll(mailbox, event); }
