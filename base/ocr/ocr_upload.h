#pragma once
// Posting report archives to the crash-report server over verified HTTPS.

#include <atomic>
#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"

struct qz_tls_context;

constexpr int OCR_UPLOAD_ADDRESSES = 8;

// Where and as whom reports go. The core fills it from its settings.
struct ocr_upload_server {
  char host[256];  // the stored host name that the addresses pin
  qz_sock_addr addresses[OCR_UPLOAD_ADDRESSES];  // the leading valid run pins the host
  // Without pinned addresses: "host", "host:port", "address:port" or
  // "[v6]:port" to send to instead of the built-in host; when empty and
  // builtin_forbidden is set, nothing is contacted at all.
  char fallback[256];
  bool builtin_forbidden;
  uint16_t port;  // 0: 443
  char suid[33];
  char user_agent[384];
  qz_tls_context *tls;  // verifies chain and host name; null: the system's trust store
};

// Uploads through a SOCKS4 proxy when type is OCR_PROXY_SOCKS4.
constexpr uint32_t OCR_PROXY_SOCKS4 = 2;
struct proxy_settings {
  uint32_t type;
  qz_sock_addr address;
};

extern const char ocr_builtin_host[];

extern std::atomic<bool> ocr_upload_in_progress;
extern std::atomic<int> ocr_upload_percent;

void hollin_ocr_set_proxy(const proxy_settings *settings);

// One archive to the server: true when it answered 200, 201 or 204.
bool ocr_upload_file(const ocr_upload_server *server, const char *file);
// Every "dump-*" archive of the folder, each deleted once accepted. 0 when
// all went (or there were none); 1 when one failed (it and the rest stay)
// or could not be opened (kept; the pass goes on).
int ocr_upload_folder(const char *folder, const ocr_upload_server *server);
