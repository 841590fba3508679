#pragma once
// One plain HTTP GET at a time for the upgrade controller, into the
// caller's buffer, through a connection pool of its own.

#include <cstddef>
#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"

enum : int {
  UPGRADE_DOWNLOAD_RUNNING = 0,
  UPGRADE_DOWNLOAD_DONE = 1,    // a 2xx reply of `received` bytes
  UPGRADE_DOWNLOAD_FAILED = 2,  // time-out or connectivity
  UPGRADE_DOWNLOAD_ERROR = 3,   // `code` says which
};

// Why a download ended in UPGRADE_DOWNLOAD_ERROR; the numbers are those of
// the status lines' texts.
enum upgrade_download_code : int {
  UPGRADE_DOWNLOAD_CODE_NONE = 0,
  UPGRADE_DOWNLOAD_CODE_NOT_STARTED = 1,
  UPGRADE_DOWNLOAD_CODE_CONNECT_FAILED = 2,
  UPGRADE_DOWNLOAD_CODE_TIMEOUT = 3,
  UPGRADE_DOWNLOAD_CODE_HTTP_STATUS = 4,  // a status outside 2xx
  UPGRADE_DOWNLOAD_CODE_OUT_OF_MEMORY = 5,
  UPGRADE_DOWNLOAD_CODE_TOO_LARGE = 6,    // more than the buffer holds
  UPGRADE_DOWNLOAD_CODE_UNKNOWN = 7,
  UPGRADE_DOWNLOAD_CODES
};

struct upgrade_download_state {
  int state;
  upgrade_download_code code;
  size_t received;
};

// "http://<address>/<name>", through the service tunnel when tunnelled,
// else over an operating-system socket. False when the request could not
// start; text then says why.
bool upgrade_download_start(const qz_sock_addr *address, const char *name, void *buffer, size_t size,
                            bool with_progress, bool tunnelled, char *text, size_t text_size);
const upgrade_download_state *upgrade_download_get();
// 0 to 100 (101 while the build is stored).
int upgrade_download_progress();
void upgrade_download_set_progress(int percent);
// Drops the pool, and with it any request still running.
void upgrade_download_reset();
