/*
 * Fetches one file over plain HTTP into a buffer that the caller provides, and keeps the outcome
 * in a single state that callers poll. Starting a download replaces the previous connection pool,
 * then builds a request whose callbacks later write the state and the percentage. Both callbacks
 * carry the generation number current at the start, and a start or a reset raises it, so news of
 * an abandoned request is ignored. There is one state, one pool and one percentage, so downloads
 * do not run side by side.
 */
#include "phone/common/upgrade/upgrade_download.h"

#include <cstdio>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzurl/qzurl_api.h"
#include "base/qzurl/qzurl_connection_pool.h"
#include "base/qzurl/qzurl_request_builder.h"
#include "phone/action/action_state.h"
#include "phone/common/ploop/ploop.h"
#include "phone/net/net_luff.h"

namespace {

// Idle looks the same as finished with zero bytes, so a caller has to know that it started a
// download before it reads DONE as a result.
upgrade_download_state download = {UPGRADE_DOWNLOAD_DONE, UPGRADE_DOWNLOAD_CODE_NONE, 0};
int progress;
qzurl_connection_pool_handle pool;
bool pool_registered;
// Completions of requests the controller gave up on are not its news.
uintptr_t generation;

// Data packets of the service tunnel.
const tunnel_queue_target service_tunnel = {0, 0};

// target: the service tunnel, or none for an operating-system socket.
error_code open_stream(void *target, qzloop *loop, const qz_sock_addr *destination, bool use_tls, const char *,
                       qzloop_luff **stream) {
  // The URL is built with http, so a request for TLS is not expected and is refused instead of
  // being opened unencrypted.
  if (use_tls) return ERROR_NOT_SUPPORTED;
  return net_create_luff_tcp(loop, nullptr, destination, nullptr, static_cast<const tunnel_queue_target *>(target),
                             stream);
}

// The flag makes a second call harmless: reset and start both come through here, whether or not a
// pool exists.
void drop_pool() {
  if (pool_registered) qzurl_connection_pool_search_and_destroy(&pool);
  pool_registered = false;
}

void on_progress(qzurl_response_handle, void *arg, int64_t received, int64_t length) {
  if (reinterpret_cast<uintptr_t>(arg) != generation) return;
  int percent = progress;
  // 150 of 600 bytes gives 25. The multiplication comes first, as dividing first would give 0
  // until the end. When the length is unknown the percentage falls back to 0.
  if (length > 0) percent = static_cast<int>(received * 100 / length);
  else if (progress != 0) percent = 0;
  if (percent == progress) return;
  progress = percent;
  QZ_DEBUG(DEBUG_FW, "Download progress: %d%%", progress);
  state_update_push_by_type(STATE_TYPE_SETUP);
}

void on_complete(qzurl_response_handle response, void *arg) {
  if (reinterpret_cast<uintptr_t>(arg) != generation) return;
  bool overflow = false;
  // Overflow is asked about before success, so a body too big for the buffer is reported as too
  // large even if the request also counts as failed. An error from the check itself is held back
  // until the request is known to have succeeded.
  error_code checked = qzurl_request_response_did_overflow(response, &overflow);
  if (checked == ERROR_SUCCESS && overflow) {
    QZ_WARN(DEBUG_FW, "Got qzurl complete callback: OVERFLOW");
    download = {UPGRADE_DOWNLOAD_ERROR, UPGRADE_DOWNLOAD_CODE_TOO_LARGE, 0};
    return;
  }
  if (!qzurl_request_response_get_success(response)) {
    QZ_WARN(DEBUG_FW, "Got qzurl complete callback: FAILED");
    download = {UPGRADE_DOWNLOAD_FAILED, UPGRADE_DOWNLOAD_CODE_NONE, 0};
    return;
  }
  if (checked != ERROR_SUCCESS) {
    // Whether the body fitted is unknown: it is not used.
    QZ_WARN(DEBUG_FW, "Got qzurl complete callback: overflow check failed (%p{error})", &checked);
    download = {UPGRADE_DOWNLOAD_ERROR, UPGRADE_DOWNLOAD_CODE_UNKNOWN, 0};
    return;
  }
  int32_t status = 0;
  if (qzurl_request_response_get_http_code(response, &status) != ERROR_SUCCESS || status < 200 || status > 299) {
    download = {UPGRADE_DOWNLOAD_ERROR, UPGRADE_DOWNLOAD_CODE_HTTP_STATUS, 0};
    return;
  }
  int64_t received = 0;
  qzurl_operation_get_result((*response)->op, QZURL_INFO_RECEIVED, &received);
  // The size stored in the state is what a reader will take from the buffer, so a count that is
  // negative or above the buffer's size must not get through.
  if (received < 0 || static_cast<uint64_t>(received) > (*response)->d.response_size) {
    download = {UPGRADE_DOWNLOAD_ERROR, UPGRADE_DOWNLOAD_CODE_TOO_LARGE, 0};
    return;
  }
  download = {UPGRADE_DOWNLOAD_DONE, UPGRADE_DOWNLOAD_CODE_NONE, static_cast<size_t>(received)};
}

}  // namespace

// The buffer has to stay valid until the state leaves RUNNING or the download is reset, because
// the response is written straight into it. The text is filled in only when false is returned.
bool upgrade_download_start(const qz_sock_addr *address, const char *name, void *buffer, size_t size,
                            bool with_progress, bool tunnelled, char *text, size_t text_size) {
  download = {UPGRADE_DOWNLOAD_RUNNING, UPGRADE_DOWNLOAD_CODE_NONE, 0};
  progress = 0;
  // Raised before the old pool is dropped, so a callback that the teardown might cause already
  // carries an outdated number.
  generation++;
  char url[2200];
  qz_sprintf(url, sizeof url, "http://%p{qz_sock_addr}/%s", address, name);
  QZ_INFO(DEBUG_FW, "Destroying connection pool and registering a new one...");
  drop_pool();
  qzloop *loop = ploop_get();
  qzurl_connection_pool_builder pb;
  qzurl_connection_pool_create_builder(&pb);
  // The factory argument is an untyped pointer, hence the const_cast; open_stream casts it back to
  // const. Null selects an ordinary socket.
  pb.set_qzloop(&pb, loop)->set_luff_factory(&pb, open_stream,
                                            tunnelled ? const_cast<tunnel_queue_target *>(&service_tunnel) : nullptr);
  error_code registered = qzurl_connection_pool_register(&pb, &pool);
  QZ_ASSERT(registered == ERROR_SUCCESS);
  pool_registered = true;
  qzurl_request_builder b;
  const srb_chain_vtable *chain = qzurl_request_builder_create(&b);
  void *tag = reinterpret_cast<void *>(generation);
  chain->set_url(&b, url)
      ->set_qzloop(&b, loop)
      ->set_connection_pool(&b, loop, pool.id)
      ->set_address(&b, address)
      ->set_callback(&b, on_complete, tag)
      ->set_response_data_memory(&b, buffer, size);
  if (with_progress) chain->set_progress_callback(&b, on_progress, tag);
  if (!qzurl_request_builder_is_ok(&b)) {
    error_code err = qzurl_request_builder_get_error_code(&b);
    if (err == ERROR_OUT_OF_MEMORY) {
      snprintf(text, text_size, "Out of memory");
    } else {
      QZ_ERROR(DEBUG_FW, "Got unexpected error %d: %s", err, qzurl_request_builder_get_error_string(&b));
      snprintf(text, text_size, "%s", qzurl_request_builder_get_error_string(&b));
    }
    // The request was not performed, so the builder still has to be given up here.
    qzurl_request_builder_discard(&b);
    download = {UPGRADE_DOWNLOAD_FAILED, UPGRADE_DOWNLOAD_CODE_NONE, 0};
    return false;
  }
  error_code err = qzurl_request_perform(&b);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_FW, "Got unexpected error %d: %s", err, debug_error_string(err));
    snprintf(text, text_size, "Couldn't start download");
    download = {UPGRADE_DOWNLOAD_FAILED, UPGRADE_DOWNLOAD_CODE_NONE, 0};
    return false;
  }
  return true;
}

const upgrade_download_state *upgrade_download_get() { return &download; }

int upgrade_download_progress() { return progress; }

void upgrade_download_set_progress(int percent) {
  // Listeners are told only of a change, as in on_progress.
  if (percent == progress) return;
  progress = percent;
  state_update_push_by_type(STATE_TYPE_SETUP);
}

void upgrade_download_reset() {
  // The order is the same as in start: outdate the running request first, then drop its pool, and
  // set the state last. The percentage is left as it was.
  generation++;
  drop_pool();
  download = {UPGRADE_DOWNLOAD_DONE, UPGRADE_DOWNLOAD_CODE_NONE, 0};
}
