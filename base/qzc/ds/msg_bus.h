#pragma once
// A typed publish/subscribe bus inside one process. Subscribers of a type
// are called on the publisher's thread, in subscription order, under the
// bus's recursive lock: a callback may publish, subscribe or unsubscribe
// (itself or others) on the same bus. Mailboxes queue events for an owner
// that polls them later.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/ds/freelist.h"
#include "base/qzc/sync/os_lock.h"

constexpr int MSG_BUS_BUCKETS = 2048;
constexpr int MSG_BUS_GROUPS = 4096;

typedef void (*msg_bus_callback)(uint32_t type, uintptr_t datum, void *user);

struct msg_bus_subscriber {
  dlist_node link;
  uint32_t type;
  void *user;
  msg_bus_callback callback;
};

struct msg_bus_group {
  dlist_node link;
  uint32_t type;
  dlist subscribers;
};

struct msg_bus_publish_frame;

struct msg_bus {
  dlist buckets[MSG_BUS_BUCKETS];
  freelist group_pool;
  msg_bus_group groups[MSG_BUS_GROUPS];
  os_recursive_lock lock;
  msg_bus_publish_frame *publishing;  // innermost publish walking a group
};

struct msg_bus_event {
  uint32_t type;
  uintptr_t datum;
};

enum : int {
  MSG_BUS_DROP_NEW = 0,
  MSG_BUS_DROP_OLDEST = 1,
  MSG_BUS_DROP_ABORT = 2,
};

struct msg_bus_mailbox;
typedef void (*msg_bus_mailbox_received_fn)(uint32_t type, uintptr_t datum, void *mailbox);
typedef error_code (*msg_bus_mailbox_poll_fn)(msg_bus_mailbox *mailbox, msg_bus_event *event);

struct msg_bus_mailbox {
  msg_bus_mailbox_received_fn received;
  msg_bus_mailbox_poll_fn poll;
  freelist pool;  // 32-byte entries
  dlist queue;
  int drop_policy;
  bool synchronised;
  os_cond cond;  // synchronised form only
};

error_code msg_bus_init(msg_bus *bus);
error_code msg_bus_destroy(msg_bus *bus);
error_code msg_bus_subscribe_immediate(msg_bus *bus, uint32_t type, msg_bus_callback callback, void *user,
                                       msg_bus_subscriber *subscriber);
error_code msg_bus_subscribe_mailbox(msg_bus *bus, uint32_t type, msg_bus_mailbox *mailbox,
                                     msg_bus_subscriber *subscriber);
error_code msg_bus_unsubscribe(msg_bus *bus, msg_bus_subscriber *subscriber);
error_code msg_bus_publish(msg_bus *bus, uint32_t type, uintptr_t datum);

error_code msg_bus_mailbox_init(msg_bus_mailbox *mailbox, void *memory, size_t size, int drop_policy);
error_code msg_bus_mailbox_sync_init(msg_bus_mailbox *mailbox, void *memory, size_t size, int drop_policy);
void msg_bus_mailbox_sync_destroy(msg_bus_mailbox *mailbox);
// 12 when nothing is pending; never waits.
error_code msg_bus_mailbox_poll(msg_bus_mailbox *mailbox, msg_bus_event *event);

const char *msg_bus_event_type_str(uint32_t type);
