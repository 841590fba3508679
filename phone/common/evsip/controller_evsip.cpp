#include "phone/common/evsip/controller_evsip.h"

#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/controller/controller.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/evsip_parse.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/watchdog/watchdog.h"
#include "phone/action/action_state.h"
#include "phone/net/net_luff.h"

namespace {

constexpr int64_t MAX_BACKOFF_MS = 30000;
constexpr size_t DISCARD_READ = 1024;
// Frames a short write left behind wait here for the stream to take them.
constexpr size_t PENDING_OUTPUT = 2 * EVSIP_MAX_MESSAGE_LEN;

// Entries of the localisation dictionary that the status line shows.
enum : uint32_t {
  ENTRY_STARTING = 342,
  ENTRY_CONNECT_FAILED_RETRYING = 384,
};

struct evsip_connection {
  evsip_connection_state state;
  int32_t failures;
  uint32_t auth_status;
  qz_time backoff_end;
  qz_time last_error_time;
  bool sending_hello;
  uint8_t receive_buffer[EVSIP_RECEIVE_BUFFER];
  uint16_t receive_length;
  bool corked;
  bool report_pending;
  qzloop_luff *tls_luff;
  uint8_t pending[PENDING_OUTPUT];
  size_t pending_length;
};

evsip_connection connection;
bool network_running;
bool created;
qzloop_timer connect_timer;
qzloop_timer update_timer;
qzloop_timer cork_timer;
int listen_heartbeat = -1;
int listen_connected = -1;
int listen_connectivity = -1;

void set_state(evsip_connection_state state);
void handle_error(const char *what, error_code code);

qz_time now() { return time_internal_clock(); }

void schedule_update(qz_dur delay);

void update_step(qzloop_timer *, void *);

void schedule_update(qz_dur delay) {
  if (!created) return;
  qzloop_timer_schedule_rel(&update_timer, delay < 0 ? 0 : delay, update_step, nullptr);
}

void reset_after_connected() {
  model_reset_disconnected();
  action_reset_on_disconnect();
}

void set_state(evsip_connection_state state) {
  evsip_connection_state old = connection.state;
  if (state != old) {
    QZ_INFO(DEBUG_EVSIP, "EVSIP: %s -> %s", evsip_connection_state_to_string(old),
            evsip_connection_state_to_string(state));
    switch (state) {
      case EVSIP_STATE_NEW:
        connection.auth_status = AUTH_STATUS_NONE;
        if (old == EVSIP_STATE_CONNECTED) reset_after_connected();
        break;
      case EVSIP_STATE_CONNECTED:
        connection.failures = 0;
        break;
      case EVSIP_STATE_ERROR: {
        int shift = connection.failures < 5 ? connection.failures : 5;
        int64_t ms = int64_t{1000} << (shift < 0 ? 0 : shift);
        if (ms > MAX_BACKOFF_MS) ms = MAX_BACKOFF_MS;
        ms += prand_int(0, 1000);
        QZ_INFO(DEBUG_EVSIP, "Backing off connection for %d ms", static_cast<int>(ms));
        connection.backoff_end = now() + qz_dur_from_ms(ms);
        if (old == EVSIP_STATE_CONNECTED) reset_after_connected();
        break;
      }
      default:
        if (old == EVSIP_STATE_CONNECTED) reset_after_connected();
        break;
    }
    connection.state = state;
    if (state == EVSIP_STATE_CONNECTED || old == EVSIP_STATE_CONNECTED) {
      int value = state == EVSIP_STATE_CONNECTED ? 1 : 0;
      QZ_TRACE(DEBUG_PLOOP, "Post msg: PMSG_EVSIP_CONNECTED = %d", value);
      ploop_message_post_i(PMSG_EVSIP_CONNECTED, value);
      state_update_push_by_type(STATE_TYPE_ACCOUNT);
      if (state == EVSIP_STATE_CONNECTED && connection.report_pending) {
        const model_phone_t *phone = model_get_phone();
        connection.report_pending =
            !controller_pbx_send_connection_info(&phone->network_connection, phone->reported_media_port);
      }
    }
    state_update_push_by_type(STATE_TYPE_SETUP);
  }
  schedule_update(connection.backoff_end - now());
}

void close_connection() {
  qzloop_timer_cancel(&connect_timer);
  if (connection.tls_luff) {
    QZ_INFO(DEBUG_EVSIP, "Closing the EVSIP stream");
    qzloop_luff_destroy(connection.tls_luff);
    connection.tls_luff = nullptr;
  }
  connection.pending_length = 0;
  if (connection.corked) {
    qzloop_timer_cancel(&cork_timer);
    connection.corked = false;
  }
  if (connection.state != EVSIP_STATE_ERROR) set_state(EVSIP_STATE_NEW);
  if (connection.failures >= 3) {
    QZ_WARN(DEBUG_EVSIP, "EVSIP failed to connect %d times => networking_restart()", connection.failures);
    connection.failures = 0;
    watchdog_disable_until("EVSIP couldn't connect", now() + qz_dur_from_secs(60));
    networking_restart();
  }
}

void post_connect_failure() { ploop_message_post_i(PMSG_EVSIP_CONNECT_FAILURE, connection.failures); }

void dump_errors() {
  if (connection.tls_luff) qzloop_luff_error_stack_dump(connection.tls_luff, DEBUG_EVSIP, DEBUG_LEVEL_WARNING);
}

void handle_error(const char *what, error_code code) {
  switch (connection.state) {
    case EVSIP_STATE_CONNECTING:
      connection.failures++;
      post_connect_failure();
      [[fallthrough]];
    case EVSIP_STATE_CONNECTED:
      QZ_WARN(DEBUG_EVSIP, "Disconnected from the PBX: %s = %p{error}", what, static_cast<const void *>(&code));
      dump_errors();
      break;
    case EVSIP_STATE_WAITING_FOR_REPLY:
      connection.failures++;
      break;
    default:
      QZ_INFO(DEBUG_EVSIP, "Received error while not %s: %s = %p{error}",
              connection.state == EVSIP_STATE_NEW ? "connecting" : "connected", what,
              static_cast<const void *>(&code));
      break;
  }
  connection.last_error_time = now();
  connection.pending_length = 0;
  set_state(EVSIP_STATE_ERROR);
  qzloop_timer_cancel(&connect_timer);
}

void connect_timeout(qzloop_timer *, void *) {
  QZ_WARN(DEBUG_EVSIP, "EVSIP connect timeout in state %s.", evsip_connection_state_to_string(connection.state));
  connection.failures++;
  connection.last_error_time = now();
  post_connect_failure();
  close_connection();
}

void uncork(qzloop_timer *, void *) {
  connection.corked = false;
  if (connection.tls_luff) qzloop_luff_set_bool_parameter(connection.tls_luff, QZLOOP_LUFF_BOOL_CORK, false);
}

// Writes what earlier short writes left; false after a write error.
bool flush_pending() {
  while (connection.pending_length > 0) {
    size_t written = 0;
    error_code err = qzloop_luff_write(connection.tls_luff, connection.pending, connection.pending_length, &written);
    if (err == ERROR_TRY_AGAIN || (err == ERROR_SUCCESS && written == 0)) break;
    if (err != ERROR_SUCCESS) {
      handle_error("write", err);
      return false;
    }
    memmove(connection.pending, connection.pending + written, connection.pending_length - written);
    connection.pending_length -= written;
  }
  qzloop_luff_set_want_write(connection.tls_luff, connection.pending_length > 0);
  return true;
}

// One receive pass; whether a message was consumed. *read_data: the read
// brought bytes, so more may wait behind them.
bool receive_pass(bool *read_data) {
  *read_data = false;
  size_t space = sizeof connection.receive_buffer - connection.receive_length;
  if (space > EVSIP_READ_SIZE) space = EVSIP_READ_SIZE;
  if (space > 0) {
    size_t count = 0;
    error_code err =
        qzloop_luff_read(connection.tls_luff, connection.receive_buffer + connection.receive_length, space, &count);
    if (err == ERROR_SUCCESS) {
      connection.receive_length = static_cast<uint16_t>(connection.receive_length + count);
      *read_data = count > 0;
    } else if (err != ERROR_TRY_AGAIN) {
      handle_error("read", err);
      return false;
    }
    // On "try again" the frames already buffered are still parsed: a
    // WELCOME and a TIME that came in one read must not wait for more input.
  }
  bool consumed = false;
  uint8_t *buffer = connection.receive_buffer;
  while (connection.receive_length > 0) {
    auto *mark = static_cast<uint8_t *>(memchr(buffer, '#', connection.receive_length));
    if (!mark) {
      QZ_WARN(DEBUG_EVSIP, "Dropping the latest PBX message (no start marker)");
      connection.receive_length = 0;
      break;
    }
    if (mark != buffer) {
      size_t skip = static_cast<size_t>(mark - buffer);
      memmove(buffer, mark, connection.receive_length - skip);
      connection.receive_length = static_cast<uint16_t>(connection.receive_length - skip);
    }
    if (connection.receive_length < EVSIP_FRAME_HEAD) break;
    uint32_t length = (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3];
    if (length >= EVSIP_OVERSIZED_BODY) {
      QZ_WARN(DEBUG_EVSIP, "Dropping the latest PBX message (oversized - msg_len=%i)", static_cast<int>(length));
      connection.receive_length = 0;
      break;
    }
    if (connection.receive_length < length + EVSIP_FRAME_HEAD) break;
    if (connection.state == EVSIP_STATE_CONNECTED)
      controller_message_parse(buffer + EVSIP_FRAME_HEAD, length);
    else if (connection.state == EVSIP_STATE_WAITING_FOR_REPLY)
      controller_message_parse_welcome(buffer + EVSIP_FRAME_HEAD, length, &connection.auth_status);
    else
      return false;
    size_t frame = length + EVSIP_FRAME_HEAD;
    // The parse may have closed the connection, which empties the buffer.
    if (connection.receive_length >= frame) {
      memmove(buffer, buffer + frame, connection.receive_length - frame);
      connection.receive_length = static_cast<uint16_t>(connection.receive_length - frame);
    } else {
      connection.receive_length = 0;
    }
    if (controller_received_reboot() || connection.state == EVSIP_STATE_NEW ||
        connection.state == EVSIP_STATE_ERROR)
      return false;
    if (connection.state == EVSIP_STATE_WAITING_FOR_REPLY) return true;
    consumed = true;
  }
  return consumed;
}

void receive_until_idle() {
  for (;;) {
    if (!connection.tls_luff) return;
    bool read_data = false;
    bool consumed = receive_pass(&read_data);
    if (!consumed && !read_data) return;
    if (connection.state != EVSIP_STATE_CONNECTED && connection.state != EVSIP_STATE_CONNECTING) return;
  }
}

void on_readable(qzloop_luff *, void *) {
  switch (connection.state) {
    case EVSIP_STATE_WAITING_FOR_REPLY: {
      bool consumed = false;
      bool read_data = true;
      while (!consumed && read_data && connection.state == EVSIP_STATE_WAITING_FOR_REPLY)
        consumed = receive_pass(&read_data);
      if (!consumed || connection.state != EVSIP_STATE_WAITING_FOR_REPLY) return;
      uint32_t status = connection.auth_status;
      if (status == AUTH_STATUS_SUCCESS || status == AUTH_STATUS_ALLOWED_BY_NONCE ||
          status == AUTH_STATUS_ALLOWED_IMPLICITLY) {
        QZ_INFO(DEBUG_EVSIP, "Successfully connected to the PBX");
        set_state(EVSIP_STATE_CONNECTED);
        receive_until_idle();
      } else {
        QZ_ERROR(DEBUG_EVSIP, "Not authorised: %s", controller_evsip_auth_status_to_str(status));
        ploop_message_post_i(PMSG_EVSIP_AUTH_FAILURE, status);
        handle_error("auth", ERROR_UNKNOWN);
      }
      return;
    }
    case EVSIP_STATE_ERROR: {
      uint8_t discard[DISCARD_READ];
      for (;;) {
        size_t count = 0;
        if (!connection.tls_luff ||
            qzloop_luff_read(connection.tls_luff, discard, sizeof discard, &count) != ERROR_SUCCESS || count == 0)
          return;
      }
    }
    default:
      receive_until_idle();
      return;
  }
}

void on_writable(qzloop_luff *, void *) {
  if (connection.tls_luff && connection.pending_length > 0) flush_pending();
}

void on_event(qzloop_luff *luff, int event, void *) {
  if (event == QZLOOP_LUFF_EVENT_CONNECTED) {
    bool resumed = false, fast_open = false;
    qzloop_luff_get_bool_parameter(luff, QZLOOP_LUFF_BOOL_TLS_RESUMED, &resumed);
    qzloop_luff_get_bool_parameter(luff, QZLOOP_LUFF_BOOL_FAST_OPEN_USED, &fast_open);
    controller_connection_timer_set_evsip_tls_resume(resumed);
    controller_connection_timer_set_evsip_tcp_fastopen(fast_open);
    connection.sending_hello = true;
    bool sent = controller_pbx_send_hello();
    connection.sending_hello = false;
    if (sent) {
      model_phone_t *phone = model_get_phone();
      phone->push_notification_call_id = 0;
      model_reset_pbx_state();
      connection.report_pending = false;
      connection.receive_length = 0;
      set_state(EVSIP_STATE_WAITING_FOR_REPLY);
      ploop_message_post_i(PMSG_EVSIP_HELLO_SENT, 0);
    } else {
      QZ_WARN(DEBUG_EVSIP, "HELLO message could not be sent to the PBX");
      if (connection.state != EVSIP_STATE_ERROR) handle_error("hello", ERROR_UNKNOWN);
    }
  } else if (event == QZLOOP_LUFF_EVENT_ERROR) {
    handle_error("event", ERROR_UNKNOWN);
  }
}

void open_connection() {
  int model = room_system_get_model();
  bool tls = model != 36 && model != 42;
  qz_sock_addr local;
  qz_sock_addr_clear(&local);
  const char *bind_ip = cmdline_option_specified("bind_ip") ? evsip_option_text("bind_ip") : nullptr;
  bool have_local = bind_ip && qz_sock_addr_parse_str_ext(&local, bind_ip, 1) == ERROR_SUCCESS;
  if (have_local) qz_sock_addr_set_port(&local, 0);
  const model_phone_t *phone = model_get_phone();
  qzloop_timer_schedule_rel(&connect_timer, qz_dur_from_secs(controller_evsip_connect_timeout_secs()), connect_timeout,
                            nullptr);
  QZ_INFO(DEBUG_EVSIP, "net_create_luff_%s()", tls ? "tls" : "tcp");
  error_code err;
  if (tls) {
    uint32_t flags = NET_LUFF_OPTION_TUNNEL_NODELAY | NET_LUFF_OPTION_FAST_OPEN;
    tunnel_queue_target target = {0, 0};
    // A given PBX is reached without the tunnel: its profile never starts it.
    bool direct = cmdline_option_specified("pbx_ip");
    qz_tls_context *context = phone_tls_context();
    // Never fall back to another trust store.
    err = context ? net_create_luff_tls(ploop_get(), have_local ? &local : nullptr, &phone->service_address, &flags,
                                        direct ? nullptr : &target, context, nullptr, &connection.tls_luff)
                  : ERROR_NOT_INITIALISED;
  } else {
    uint32_t flags = NET_LUFF_OPTION_TUNNEL_NODELAY;
    err = net_create_luff_tcp(ploop_get(), have_local ? &local : nullptr, &phone->service_address, &flags, nullptr,
                              &connection.tls_luff);
  }
  if (err == ERROR_SUCCESS) {
    error_code set = qzloop_luff_set_callbacks(connection.tls_luff, on_readable, on_writable, on_event, nullptr);
    QZ_ASSERT(set == ERROR_SUCCESS, "qzloop_luff_set_callbacks: %p{error}", static_cast<const void *>(&set));
  } else {
    connection.tls_luff = nullptr;
    QZ_WARN(DEBUG_EVSIP, "net_create_luff_%s (EVSIP) failed: %p{error}", tls ? "tls" : "tcp",
            static_cast<const void *>(&err));
  }
  set_state(EVSIP_STATE_CONNECTING);
}

void update_step(qzloop_timer *, void *) {
  if (connection.state == EVSIP_STATE_ERROR && connection.tls_luff) close_connection();
  if (!network_running) return;
  switch (connection.state) {
    case EVSIP_STATE_ERROR: {
      uint32_t status = connection.auth_status;
      if (status != AUTH_STATUS_NONE && status != AUTH_STATUS_SUCCESS && status != AUTH_STATUS_ALLOWED_BY_NONCE &&
          status != AUTH_STATUS_ALLOWED_IMPLICITLY)
        return;
      if (now() >= connection.backoff_end) {
        close_connection();
        set_state(EVSIP_STATE_NEW);
      } else {
        schedule_update(connection.backoff_end - now());
      }
      return;
    }
    case EVSIP_STATE_NEW:
      open_connection();
      return;
    default:
      return;
  }
}

void heartbeat_listener(qzloop_message *, void *) { qzloop_timer_cancel(&connect_timer); }

void connected_listener(qzloop_message *message, void *) {
  if (message->word1 != 1) return;
  const model_phone_t *phone = model_get_phone();
  controller_pbx_update_handset(phone->offhook_state);
  controller_pbx_update_headset(phone->use_headset);
  controller_pbx_report_bandwidth_result();
  controller_device_report_attached_device();
}

void connectivity_listener(qzloop_message *, void *) {
  connection.report_pending = true;
  if (connection.state != EVSIP_STATE_CONNECTED) return;
  const model_phone_t *phone = model_get_phone();
  if (controller_pbx_send_connection_info(&phone->network_connection, phone->reported_media_port))
    connection.report_pending = false;
}

}  // namespace

const char *evsip_option_text(const char *name) {
  auto *storage = static_cast<const char *const *>(cmdline_option_storage(name));
  return storage ? *storage : nullptr;
}

bool controller_evsip_create() {
  qzloop_message_queue *queue = ploop_message_queue_get();
  if (qzloop_message_listen(queue, PMSG_EVSIP_HEARTBEAT, heartbeat_listener, nullptr, &listen_heartbeat) ||
      qzloop_message_listen(queue, PMSG_EVSIP_CONNECTED, connected_listener, nullptr, &listen_connected) ||
      qzloop_message_listen(queue, PMSG_CONNECTIVITY_CHANGE, connectivity_listener, nullptr, &listen_connectivity))
    return false;
  if (qzloop_timer_create(ploop_get(), "evsip-connect", &connect_timer) ||
      qzloop_timer_create(ploop_get(), "evsip-update", &update_timer) ||
      qzloop_timer_create(ploop_get(), "evsip-cork", &cork_timer))
    return false;
  created = true;
  return true;
}

void controller_evsip_destroy() {
  if (!created) return;
  qzloop_timer_destroy(&connect_timer);
  qzloop_timer_destroy(&update_timer);
  qzloop_timer_destroy(&cork_timer);
  qzloop_message_queue *queue = ploop_message_queue_get();
  for (int *slot : {&listen_heartbeat, &listen_connected, &listen_connectivity}) {
    if (*slot >= 0) qzloop_message_unlisten(queue, *slot);
    *slot = -1;
  }
  created = false;
  network_running = false;
  if (connection.tls_luff) qzloop_luff_destroy(connection.tls_luff);
  memset(&connection, 0, sizeof connection);
}

void controller_evsip_start() {
  network_running = true;
  close_connection();
  set_state(EVSIP_STATE_NEW);
}

void controller_evsip_stop() {
  network_running = false;
  close_connection();
}

void controller_evsip_restart() {
  close_connection();
  set_state(EVSIP_STATE_NEW);
}

void controller_evsip_disconnect() {
  if (connection.state == EVSIP_STATE_NEW || connection.state == EVSIP_STATE_ERROR) return;
  QZ_INFO(DEBUG_EVSIP, "Disconnecting from the PBX");
  close_connection();
}

bool controller_evsip_is_connected() { return connection.state == EVSIP_STATE_CONNECTED; }

evsip_connection_state controller_evsip_state() { return connection.state; }

int32_t controller_evsip_failures() { return connection.failures; }

void controller_evsip_get_osd_msg(int lines, size_t, uint32_t *entry, const void **args) {
  if (lines <= 0) return;
  if (args) *args = nullptr;
  switch (connection.state) {
    case EVSIP_STATE_NEW:
    case EVSIP_STATE_CONNECTING:
    case EVSIP_STATE_WAITING_FOR_REPLY:
      *entry = connection.last_error_time + qz_dur_from_secs(2) > now() ? ENTRY_STARTING : ENTRY_CONNECT_FAILED_RETRYING;
      return;
    case EVSIP_STATE_ERROR:
      *entry = ENTRY_CONNECT_FAILED_RETRYING;
      return;
    default:
      return;
  }
}

size_t controller_evsip_frame(const uint8_t *body, int32_t length, uint8_t *frame) {
  frame[0] = '#';
  frame[1] = 0;
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  memcpy(frame + EVSIP_FRAME_HEAD, body, static_cast<size_t>(length));
  return static_cast<size_t>(length) + EVSIP_FRAME_HEAD;
}

bool controller_evsip_send(const uint8_t *body, int32_t length) {
  // Refused, not asserted: the builder holds a few bytes more than a frame.
  if (length < 0 || length + EVSIP_FRAME_HEAD >= EVSIP_MAX_MESSAGE_LEN) {
    QZ_WARN(DEBUG_EVSIP, "Attempt to send an EVSIP message of length %d", static_cast<int>(length));
    return false;
  }
  bool allowed = connection.sending_hello || connection.state == EVSIP_STATE_WAITING_FOR_REPLY ||
                 connection.state == EVSIP_STATE_CONNECTED;
  if (!allowed || !connection.tls_luff) {
    QZ_WARN(DEBUG_EVSIP, "Not connected to the PBX (state %s)", evsip_connection_state_to_string(connection.state));
    return false;
  }
  if (!connection.corked) {
    connection.corked = true;
    qzloop_timer_schedule_rel(&cork_timer, 0, uncork, nullptr);
    qzloop_luff_set_bool_parameter(connection.tls_luff, QZLOOP_LUFF_BOOL_CORK, true);
  }
  uint8_t frame[EVSIP_MAX_MESSAGE_LEN];
  size_t total = controller_evsip_frame(body, length, frame);
  size_t written = 0;
  error_code err = ERROR_SUCCESS;
  if (connection.pending_length == 0) {
    err = qzloop_luff_write(connection.tls_luff, frame, total, &written);
    if (err == ERROR_TRY_AGAIN) err = ERROR_SUCCESS;
  }
  if (err == ERROR_SUCCESS && written < total) {
    // A short write keeps the rest for the stream's next writable event.
    if (connection.pending_length + (total - written) > sizeof connection.pending) {
      QZ_WARN(DEBUG_EVSIP, "EVSIP output backlog full (%zu bytes)", connection.pending_length);
      err = ERROR_OVERFLOW;
    } else {
      memcpy(connection.pending + connection.pending_length, frame + written, total - written);
      connection.pending_length += total - written;
      QZ_DEBUG(DEBUG_EVSIP, "Short write: %zu bytes wait for the stream (%zu in all)", total - written,
              connection.pending_length);
      qzloop_luff_set_want_write(connection.tls_luff, true);
    }
  }
  if (err != ERROR_SUCCESS) {
    handle_error("write", err);
    schedule_update(connection.backoff_end - now());
    return false;
  }
  QZ_TRACE(DEBUG_EVSIP, "Sent PBX message (length=%i)", static_cast<int>(total));
  return true;
}
