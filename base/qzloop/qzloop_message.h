#pragma once
// Loop messages: fixed-size messages posted from any thread and delivered
// on the loop to every listener of the message's id, then to the message's
// own completion callback.

#include <cstdint>

#include "base/qzloop/qzloop_queue.h"

struct qzloop_message;
typedef void (*qzloop_message_completion)(qzloop_message *message);
typedef void (*qzloop_message_callback)(qzloop_message *message, void *arg);

struct qzloop_message {
  uint32_t id;
  uintptr_t word1;
  uintptr_t word2;
  uintptr_t word3;
  qzloop_message_completion completion;
};

struct qzloop_message_node {
  void *link;
  qzloop_message message;
};

struct qzloop_message_listener {
  uint32_t hash;
  uint32_t id;
  qzloop_message_callback callback;  // 0: empty, 1: removed
  void *arg;
};

struct qzloop_message_queue {
  ts_queue queue;
  qzloop_message_node *storage;
  qzloop_queue_registration registration;
  uint64_t listeners;
  uint64_t table_size;
  uint32_t mask;
  qzloop_message_listener *table;
  qzloop *loop;
};

error_code qzloop_message_queue_create(qzloop *loop, int capacity, int max_per_wakeup, qzloop_message_queue *queue);
error_code qzloop_message_queue_destroy(qzloop_message_queue *queue);
error_code qzloop_message_listen(qzloop_message_queue *queue, uint32_t id, qzloop_message_callback callback,
                                 void *arg, int *slot);
error_code qzloop_message_unlisten(qzloop_message_queue *queue, int slot);
// Any thread. A full queue gives 4 and leaves the payload with the caller.
error_code qzloop_message_post(qzloop_message_queue *queue, const qzloop_message *message);
