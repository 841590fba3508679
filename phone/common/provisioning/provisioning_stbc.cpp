// The last steps of provisioning: the tunnel server's address from the
// configuration reply's list, then the white-label package brought up to
// date. One step per tick; lookups, downloads and the save are polled.
#include <cstring>

#include "base/hash/md5.h"
#include "base/qzc/debug/debug.h"
#include "phone/common/blockingtask/blocking_task.h"
#include "phone/common/desktop/white_label.h"
#include "phone/common/model/model.h"
#include "phone/common/provisioning/provisioning_internal.h"
#include "phone/common/provisioning/provisioning_parse.h"
#include "phone/common/provisioning/provisioning_servers.h"
#include "phone/net/http/http.h"

namespace {

// Written over the port of whatever address was found, since resolve_url fills in 443 and a
// literal is parsed without a port.
constexpr uint16_t STBC_PORT = 69;
// The count is raised before it is compared, so passes 1 and 2 may start a download and pass 3
// gives up.
constexpr int WHITE_LABEL_ATTEMPTS = 3;

// Both ways of finding the address end here. The address is copied into the phone model first and
// then adjusted there, so the caller's copy keeps its own port.
void set_stbc(const qz_sock_addr *address) {
  qz_sock_addr &stbc = model_get_phone()->stbc_address;
  stbc = *address;
  qz_sock_addr_set_port(&stbc, STBC_PORT);
  provisioning_scope_link_local(&stbc);
}

// The first entry could not be resolved: the next one, or the back-off.
void stbc_lookup_failed() {
  // With three entries left, two move down and the count becomes 2, so the entry to try is at
  // index 0 each time. The ranges overlap, hence memmove. The last entry is not removed: its
  // failure ends the attempt with an error.
  if (stbc_state.count > 1) {
    memmove(&stbc_state.entries[0], &stbc_state.entries[1], (stbc_state.count - 1) * sizeof(stbc_entry));
    stbc_state.count--;
    next_state(PROVISIONING_RESOLVE_STBC);
    return;
  }
  QZ_WARN(DEBUG_PASTA, "Failed to find valid STBC in config server result");
  provisioning_fail(PROVISIONING_ERROR_NO_STBC);
}

// Needs at least one entry. A literal address is settled within this tick, while a name starts a
// lookup that resolving_stbc() then polls.
void resolve_stbc() {
  QZ_ASSERT(stbc_state.count > 0, "stbc_state.count > 0");
  const stbc_entry &first = stbc_state.entries[0];
  if (first.kind == STBC_DNS) {
    // The resolver stores one name at a time, so an earlier one is dropped before this lookup
    // starts.
    provisioning_resolver_clear();
    qz_sock_addr unused;
    // Only a negative answer is acted on. Pending and finished both lead to the polling state,
    // which asks again without a name, so the address filled in here is not used.
    if (resolve_url(first.name, 0, &unused) < 0)
      stbc_lookup_failed();
    else
      next_state(PROVISIONING_RESOLVING_STBC);
    return;
  }
  qz_sock_addr address;
  if (qz_sock_addr_parse_str_ext(&address, first.name, QZ_SOCK_ADDR_PARSE_NO_PORT) != ERROR_SUCCESS) {
    // The reply's reader parsed it already.
    stbc_lookup_failed();
    return;
  }
  set_stbc(&address);
  QZ_INFO(DEBUG_PASTA, "STBC address is %p{qz_sock_addr:ip} (from config server)", &model_get_phone()->stbc_address);
  next_state(PROVISIONING_START_WHITE_LABEL_DOWNLOAD);
}

void resolving_stbc() {
  qz_sock_addr address;
  // The ten seconds count from prov.state_time and not from this tick, so repeated polling does
  // not push the deadline back.
  int r = resolve_url(nullptr, prov.state_time + qz_dur_from_secs(10), &address);
  if (r == 0) return;
  if (r > 0) {
    set_stbc(&address);
    QZ_INFO(DEBUG_PASTA, "STBC address is %p{qz_sock_addr:ip} (resolved from %s)", &model_get_phone()->stbc_address,
            stbc_state.entries[0].name);
    next_state(PROVISIONING_START_WHITE_LABEL_DOWNLOAD);
    return;
  }
  stbc_lookup_failed();
}

// True while an earlier save job still runs.
bool save_pending() {
  if (!white_label_state.task_id) return false;
  if (!blocking_task_complete(white_label_state.task_id, nullptr)) return true;
  // Id 0 means that no job is held. The finished job's id is given up once and then cleared, so
  // the next call returns at the first test.
  blocking_task_cancel(white_label_state.task_id);
  white_label_state.task_id = 0;
  return false;
}

void start_white_label_download() {
  // An earlier save must end first, because both the download and the memset below write into the
  // cache.
  if (save_pending()) return;
  white_label_cache_t *cache = provisioning_white_label_cache();
  if (white_label_state.valid) {
    // The length is tested before the digest, so an emptied cache does not count as a match
    // whatever its md5 field holds.
    if (cache->length != 0 && memcmp(cache->md5, white_label_state.md5, MD5_DIGEST_SIZE) == 0) {
      QZ_INFO(DEBUG_PASTA, "Cached white label data matches config server hash");
      next_state(PROVISIONING_NEARLY_FINISHED);
      return;
    }
    white_label_state.attempts++;
    if (white_label_state.attempts >= WHITE_LABEL_ATTEMPTS) {
      QZ_WARN(DEBUG_PASTA, "Failed to white label (maximum retry attempts exceeded)");
    } else if (https_get(&white_label_state.address, nullptr, false, white_label_state.path, cache->data,
                         sizeof(cache->data))) {
      // No host name: the certificate must name the address itself.
      next_state(PROVISIONING_HANDLE_WHITE_LABEL_DOWNLOAD);
      return;
    } else {
      QZ_WARN(DEBUG_PASTA, "Failed to start https get for white label data");
    }
  }
  // Reached without a valid package, after the last attempt, or when the request did not start.
  // Old contents are zeroed and that empty cache is saved; a cache that is already empty skips the
  // save.
  if (cache->length != 0 || cache->present) {
    memset(cache, 0, sizeof(*cache));
    next_state(PROVISIONING_SAVE_WHITE_LABEL_DATA);
    return;
  }
  next_state(PROVISIONING_NEARLY_FINISHED);
}

void handle_white_label_download() {
  int status = http_request_get_status();
  if (status == HTTP_STATUS_IN_PROGRESS) return;
  white_label_cache_t *cache = provisioning_white_label_cache();
  if (status == HTTP_STATUS_FAILED) {
    // The start state counts the retry, so repeated failures end there and not in a loop.
    next_state(PROVISIONING_START_WHITE_LABEL_DOWNLOAD);
    return;
  }
  // What arrived is what is kept, and it must match the digest it is kept
  // under: a chunked body's content length is only its last chunk's, and a
  // short or corrupt package would otherwise never be fetched again.
  int64_t received = http_response_get_received();
  // The range is checked before the cast, as a negative count would turn into a huge size_t and
  // md5_digest would read past the buffer.
  if (received < 0 || received > static_cast<int64_t>(sizeof(cache->data))) received = 0;
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(cache->data, static_cast<size_t>(received), digest);
  if (memcmp(digest, white_label_state.md5, MD5_DIGEST_SIZE) != 0) {
    QZ_WARN(DEBUG_PASTA, "White label data does not match its hash (%lld bytes)", static_cast<long long>(received));
    // Rejected bytes stay in data, but with length 0 the start state cannot take them for a cached
    // package.
    cache->length = 0;
    cache->present = 0;
    next_state(PROVISIONING_START_WHITE_LABEL_DOWNLOAD);
    return;
  }
  cache->length = static_cast<uint32_t>(received);
  memcpy(cache->md5, digest, MD5_DIGEST_SIZE);
  cache->present = 1;
  next_state(PROVISIONING_SAVE_WHITE_LABEL_DATA);
}

void save_white_label_data() {
  if (save_pending()) return;
  white_label_state.task_id =
      blocking_task_add(BLOCKING_TASK_SAVE_WHITE_LABEL, white_label_get_identifier());
  QZ_ASSERT(white_label_state.task_id != 0, "white_label_state.task_id != 0");
  next_state(PROVISIONING_SAVING_WHITE_LABEL_DATA);
}

void saving_white_label_data() {
  // The poll that finds the job complete also clears task_id, so a later round starts without a
  // job.
  if (save_pending()) return;
  next_state(PROVISIONING_NEARLY_FINISHED);
}

}  // namespace

// None of the states below resets the count, so it has to be cleared here before a new round of
// downloads.
void provisioning_white_label_reset_attempts() { white_label_state.attempts = 0; }

// Runs at most one handler per call. False means that the state belongs to another part of
// provisioning and nothing was done.
bool provisioning_update_stbc(int state) {
  switch (state) {
    case PROVISIONING_RESOLVE_STBC:
      resolve_stbc();
      return true;
    case PROVISIONING_RESOLVING_STBC:
      resolving_stbc();
      return true;
    case PROVISIONING_START_WHITE_LABEL_DOWNLOAD:
      start_white_label_download();
      return true;
    case PROVISIONING_HANDLE_WHITE_LABEL_DOWNLOAD:
      handle_white_label_download();
      return true;
    case PROVISIONING_SAVE_WHITE_LABEL_DATA:
      save_white_label_data();
      return true;
    case PROVISIONING_SAVING_WHITE_LABEL_DATA:
      saving_white_label_data();
      return true;
    default:
      return false;
  }
}
