// /log_upload: a crash-report archive from the attached room-system host,
// which reaches the core only over the IPv6 link-local interface "lurn0".

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_file.h"
#include "base/qzc/os/path.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/http_server.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/debugupload/debug_upload.h"

namespace {

constexpr size_t PIECE = 1024;

bool write_body(evbuffer *body, size_t total) {
  path p;
  if (!path_init_crash_dumps(&p) || path_append_c(&p, "wub_ocr.zip") != ERROR_SUCCESS) return false;
  static const qz_wchar mode[] = {'w', 'b', 0};
  FILE *file = os_fopen(path_get(&p), mode);
  if (!file) {
    char name[OS_NATIVE_PATH_MAX];
    if (qz_wcstombs(name, path_get(&p), sizeof name) < 0) name[0] = 0;
    QZ_WARN(DEBUG_HTTP, "Error opening file '%s': %m", name);
    return false;
  }
  size_t written = 0;
  uint8_t piece[PIECE];
  bool ok = true;
  while (written < total) {
    int n = evbuffer_remove(body, piece, sizeof piece);
    if (n <= 0) {
      QZ_WARN(DEBUG_HTTP, "Error receiving adjunct OCR: can't drain evbuffer");
      ok = false;
      break;
    }
    if (os_fwrite(piece, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n)) {
      QZ_WARN(DEBUG_HTTP, "Error writing to file: %m");
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (os_fclose(file) != 0 && ok) {
    QZ_WARN(DEBUG_HTTP, "Error writing to file: %m");
    ok = false;
  }
  if (ok && written != total) {
    QZ_WARN(DEBUG_HTTP, "Unexpected number of bytes received: %zu (of %zu)", written, total);
    ok = false;
  }
  return ok;
}

int log_upload(evhtp_request_t *request) {
  const sockaddr *peer = http_server_peer(request);
  if (!peer || peer->sa_family != AF_INET6) {
    QZ_WARN(DEBUG_HTTP, "Address is not inet6: %p{sockaddr}", peer);
    return 401;
  }
  uint32_t scope = reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_scope_id;
  if (scope == 0 || scope != qz_sock_addr_scope_id("lurn0")) {
    QZ_WARN(DEBUG_HTTP, "Address does not match wub scope");
    return 401;
  }
  QZ_WARN(DEBUG_HTTP, "Log upload triggered");
  size_t total = evbuffer_get_length(request->buffer_in);
  if (http_server_request_check(request) == HTTP_CHECK_TOO_LARGE || total > HTTP_LOG_UPLOAD_BODY_MAX) {
    QZ_WARN(DEBUG_HTTP, "Uploaded file is too large: %zu bytes (max allowed %ud).", total,
            static_cast<unsigned>(HTTP_LOG_UPLOAD_BODY_MAX + 1));
    return 413;
  }
  if (!write_body(request->buffer_in, total)) {
    QZ_WARN(DEBUG_HTTP, "Failed to write ocr to file.");
    return 500;
  }
  debug_upload_logs(false, false);
  return 200;
}

}  // namespace

void http_server_log_upload_handler(evhtp_request_t *request, void *) {
  int check = http_server_request_check(request);
  evhtp_send_reply(request, check == HTTP_CHECK_FORBIDDEN ? check : log_upload(request));
}
