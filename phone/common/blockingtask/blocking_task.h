#pragma once
// The "Blocking Task" thread: host-name lookups, settings-file writes and
// other jobs that must not run on the phone loop. Eight slots, two per
// kind, so that a burst of one kind cannot starve another; a newer request
// of a kind whose older one has not started replaces it.

#include <netdb.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

enum blocking_task_kind : int {
  BLOCKING_TASK_GETADDRINFO = 0,       // request: blocking_task_getaddrinfo_request
  BLOCKING_TASK_NOTHING = 1,           // request: blocking_task_texts; result: 264-byte block
  BLOCKING_TASK_CALL = 2,              // request: a BLOCKING_TASK_BLOCK_SIZE block
  BLOCKING_TASK_CLEAR_BOOT_HISTORY = 3,  // no request
  BLOCKING_TASK_SAVE_WHITE_LABEL = 4,  // request: the text itself
};

enum : size_t {
  BLOCKING_TASK_SLOTS = 8,
  BLOCKING_TASK_BLOCK_SIZE = 5688,
  BLOCKING_TASK_RESULT_SIZE = 264,
};

typedef int64_t blocking_task_id;  // 0: nothing was queued

struct blocking_task_getaddrinfo_request {
  const char *host;
  const char *service;   // may be null
  const addrinfo *hints; // may be null
};

// The list stays owned by the job until it is cancelled.
struct blocking_task_getaddrinfo_result {
  addrinfo *list;
  error_code err;
};

struct blocking_task_texts {
  const char *first;
  const char *second;
};

// A kind-2 block ends with the function, which is called with the block.
typedef void (*blocking_task_function)(void *block);
struct blocking_task_call_block {
  unsigned char data[BLOCKING_TASK_BLOCK_SIZE - sizeof(blocking_task_function)];
  blocking_task_function function;
};
static_assert(sizeof(blocking_task_call_block) == BLOCKING_TASK_BLOCK_SIZE);

bool blocking_task_create();
// The job id, or 0 when no slot is free for a lookup (or a copy failed).
blocking_task_id blocking_task_add(int kind, const void *request);
// False while the job is not done; then copies its result.
bool blocking_task_complete(blocking_task_id id, void *result);
// Releases the job: at once when done, else when the thread gets to it.
void blocking_task_cancel(blocking_task_id id);
