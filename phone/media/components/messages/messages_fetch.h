#pragma once
// The player's ranged GETs. The phone's HTTP client lives on the phone loop,
// so the "Messages" thread hands each request to that loop and reads the
// outcome back; only the newest request counts.

#include <cstddef>
#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"

// The player's phone-loop messages: its GETs and its audio orders. Past the
// ids the phone loop's own list names.
enum : uint32_t {
  PMSG_MESSAGES_FETCH = 48,
  PMSG_MESSAGES_AUDIO = 49,
};

// On "main_thread", once.
void messages_fetch_init();
// "Messages" thread. Starts a GET of bytes offset .. offset + length - 1
// into destination, replacing any earlier one.
void messages_fetch_start(const qz_sock_addr *server, bool through_tunnel, const char *path, int64_t offset,
                          uint8_t *destination, size_t length);
// Abandons the current GET; once this returns nothing writes into its
// destination any more (bounded wait for the phone loop; false if it did
// not answer).
bool messages_fetch_cancel();
// HTTP_STATUS_IN_PROGRESS while running; after completion the bytes
// received and the message's total size; after failure the error's text.
int messages_fetch_status(int64_t *received, int64_t *total, const char **error_text);
