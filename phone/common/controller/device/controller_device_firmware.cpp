// The firmware check of a hardware device and the download of its image,
// streamed to the device chunk by chunk as it arrives.
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/common/controller/device/controller_device_internal.h"
#include "phone/common/controller/device/options/controller_device_options.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/net/http/http.h"
#include "phone/net/net_luff.h"

namespace {

// Runs the firmware states of the device's state machine: each step call runs one handler for the
// current state, which does a small piece of work and may move on. The path fetches a requirement
// text over HTTP, parses it into the current HELLO record, sends it to the device and reads the
// answer. An acknowledgement leads to the connected state or to a second round for the adjunct
// adjunct, while a request leads to the image download. During that download the HTTP callback
// forwards chunks and leaves its outcome in fw, where the sending state polls it.
constexpr uint32_t STATUS_NORMAL = 1;
constexpr uint32_t STATUS_UNAVAILABLE = 2;
constexpr size_t REQUIREMENTS_SIZE = 512;
constexpr char RETRY_PREFIX[] = "QUORVANE_RETRY=";
constexpr size_t RETRY_PREFIX_LENGTH = sizeof RETRY_PREFIX - 1;

// Static because the reply is filled in after the step that started the request has returned; a
// local buffer would be gone by then.
char requirements[REQUIREMENTS_SIZE];

qz_time now() { return time_internal_clock(); }

// There is one deadline for all the states, so a state that relies on due() depends on what the
// state before it left there. Setting it to 0 makes the next state act at once.
void retry_in(qz_dur d) { adjuncts.deadline = now() + d; }

bool due() { return now() >= adjuncts.deadline; }

const char *who() { return adjuncts.adjunct_adjunct_loop ? "AA" : "VM"; }

bool tunnelled() { return net_get_qzink_stack() != nullptr; }

// "<kind>_<type>_<sw_hw_ver>_<identity>"; false when it does not fit.
bool device_name(char *out, size_t size, const char *prefix) {
  const device_hello *hello = device_current_hello();
  const char *kind = device_firmware_kind(hello->effective_type);
  int n = snprintf(out, size, "%s%s_%u_%8.8X_", prefix, kind ? kind : "UNKNOWN",
                   static_cast<uint32_t>(hello->effective_type), hello->sw_hw_ver);
  // snprintf returns the length it needed, not what it wrote. Without this test the size left for
  // the identity below could wrap round to a huge value.
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  int id = model_get_pbx_http_identifier(out + n, size - static_cast<size_t>(n));
  return id >= 0;
}

void obtaining_requirements() {
  char path[2048];
  // Clears the previous answer, so that no old text can remain behind a shorter reply.
  memset(requirements, 0, sizeof requirements);
  // One byte short of the buffer, so that the answer can be terminated.
  if (!device_name(path, sizeof path, "") ||
      !http_get(&model_get_phone()->stbc_address, tunnelled(), path, requirements, sizeof requirements - 1)) {
    QZ_WARN(DEBUG_PHONE, "Couldn't start firmware download");
    next_device_state(DEVICE_ERROR);
    return;
  }
  next_device_state(DEVICE_PARSING_FW_REQUIREMENTS);
}

void parsing_requirements() {
  int status = http_request_get_status();
  if (status == HTTP_STATUS_IN_PROGRESS) return;
  if (status != HTTP_STATUS_COMPLETED) {
    int error = http_request_get_error();
    if (error == 16)
      QZ_DEBUG(DEBUG_PHONE, "HTTP reply larger than expected (%zd)", REQUIREMENTS_SIZE);
    else
      QZ_WARN(DEBUG_PHONE, "HTTP request failed (%s)", http_request_get_error_str(error));
    next_device_state(DEVICE_ERROR);
    return;
  }
  int64_t received = http_response_get_received();
  // A count that is negative, zero or too large becomes length 0. The parser then refuses the text
  // and the state ends in DEVICE_ERROR.
  size_t length = received > 0 && static_cast<uint64_t>(received) < REQUIREMENTS_SIZE ? static_cast<size_t>(received) : 0;
  requirements[length] = 0;
  QZ_DEBUG(DEBUG_PHONE, "Videomonitor HTTP reply = %s", requirements);
  device_hello *hello = device_current_hello();
  if (!device_parse_requirements(requirements, length, hello)) {
    QZ_WARN(DEBUG_PHONE, "Invalid firmware requirements message (res=%i, %s)", 0, requirements);
    next_device_state(DEVICE_ERROR);
    return;
  }
  QZ_WARN(DEBUG_PHONE, "%s FW should be %p{fw} (revision=%u)", who(), &hello->required_firmware,
          hello->required_revision);
  // The next state waits for the deadline, so clearing it lets the first send go out without
  // delay.
  adjuncts.deadline = 0;
  next_device_state(DEVICE_SENDING_FW_REQUIREMENTS);
}

// The send does not block. If it fails, the state stays and tries again after one second; if it
// succeeds, the same deadline becomes the five-second limit for the device's answer.
void sending_requirements() {
  if (!due()) return;
  const device_hello *hello = device_current_hello();
  char text[64];
  int n = snprintf(text, sizeof text, "%s_FW_%08x_%u", who(), hello->required_firmware, hello->required_revision);
  if (device_send(DEVICE_FRAME_TEXT, text, static_cast<size_t>(n), true)) {
    retry_in(qz_dur_from_secs(5));
    next_device_state(DEVICE_AWAITING_FW_OUTCOME);
  } else {
    retry_in(qz_dur_from_secs(1));
  }
}

// Needs the prefix and at least one hex digit after it; the value itself is dropped. The scan
// stops at the first character that is not hex, so anything may follow.
bool answer_is(const char *answer, const char *prefix) {
  size_t n = strlen(prefix);
  if (strncmp(answer, prefix, n) != 0) return false;
  unsigned value;
  return sscanf(answer + n, "%8x", &value) == 1;
}

// Starts a second round, this time for the adjunct adjunct. The flag has to survive the reset,
// since it selects the "AA" texts and tells the answer handler that the round is already running.
void identify_adjunct_adjunct() {
  adjuncts.adjunct_adjunct_loop = true;
  next_device_state(DEVICE_REQUIRES_RESET);
}

void leave_loop_connected() {
  adjuncts.adjunct_adjunct_loop = false;
  next_device_state(DEVICE_CONNECTED);
}

void awaiting_outcome() {
  // The timeout is tested before reading, so an answer that arrives with the deadline already
  // passed is not looked at.
  if (due()) {
    QZ_WARN(DEBUG_PHONE, "Timed out waiting for firmware reply");
    next_device_state(DEVICE_ERROR);
    return;
  }
  if (device_recv_frame() != ERROR_SUCCESS) return;
  size_t length = device_frame_length(fw.frame);
  // A length equal to the buffer size is refused too, as the terminator needs the last byte.
  if (length >= PCOMMS_FRAME_DATA_SIZE) {
    QZ_WARN(DEBUG_PHONE, "Firmware reply message too large");
    next_device_state(DEVICE_ERROR);
    return;
  }
  char answer[PCOMMS_FRAME_DATA_SIZE];
  memcpy(answer, device_frame_payload(fw.frame), length);
  answer[length] = 0;
  // This prefix must be tested before "VM_ACK_". For "VM_ACK_AA_12" the shorter prefix would match
  // as well, because "AA" reads as hex digits, and the adjunct adjunct would go unnoticed.
  if (answer_is(answer, "VM_ACK_AA_")) {
    QZ_WARN(DEBUG_PHONE, "VM running correct firmware (%s). Adjunct-adjunct connected", answer);
    adjuncts.aa_connected = true;
    if (!adjuncts.adjunct_adjunct_loop)
      identify_adjunct_adjunct();
    else
      leave_loop_connected();
  } else if (answer_is(answer, "VM_ACK_") || answer_is(answer, "AA_ACK_")) {
    QZ_WARN(DEBUG_PHONE, answer[0] == 'V' ? "VM running correct firmware (%s)" : "AA running correct firmware (%s)",
            answer);
    // An earlier answer may have recorded an adjunct adjunct. It still gets its own round before
    // the device counts as connected; inside that round the loop ends here instead.
    if (adjuncts.aa_connected && !adjuncts.adjunct_adjunct_loop)
      identify_adjunct_adjunct();
    else
      leave_loop_connected();
  } else if (answer_is(answer, "VM_REQ_") || answer_is(answer, "AA_REQ_")) {
    QZ_WARN(DEBUG_PHONE, answer[0] == 'V' ? "VM requested new firmware (%s)" : "AA requested new firmware (%s)",
            answer);
    adjuncts.deadline = 0;
    next_device_state(DEVICE_NEEDS_NEW_FW);
  } else {
    QZ_INFO(DEBUG_PHONE, "Unknown firmware response (%s)", answer);
    next_device_state(DEVICE_ERROR);
  }
}

// While no error message can be shown, the deadline keeps moving two seconds ahead, so the upgrade
// starts only after that has been possible for about two seconds. With evsip connected, the phone
// must first accept the unavailable status; a refusal is retried after half a second.
void needs_new_firmware() {
  if (!can_show_error_message) {
    retry_in(qz_dur_from_secs(2));
    return;
  }
  if (!due()) return;
  if (!controller_evsip_is_connected() || controller_pbx_set_status(STATUS_UNAVAILABLE))
    next_device_state(DEVICE_NEW_FW_WAITING_FOR_PBX);
  else
    retry_in(qz_dur_from_ms(500));
}

// Waits until the model really shows the phone as unavailable. If messages can no longer be shown
// meanwhile, the status is put back to normal and the upgrade returns to the previous state;
// networking is restarted when that revert fails.
void new_firmware_waiting() {
  if (can_show_error_message) {
    if (model_get_phone()->phone_status == STATUS_UNAVAILABLE) next_device_state(DEVICE_OBTAINING_FW);
    return;
  }
  if (controller_evsip_is_connected() && !controller_pbx_set_status(STATUS_NORMAL)) {
    QZ_WARN(DEBUG_PHONE, "Failed to revert phone status");
    networking_restart();
  }
  next_device_state(DEVICE_NEEDS_NEW_FW);
}

void obtaining_firmware() {
  // Must come before the request starts: the callback takes a false valid as the sign of the first
  // chunk, and an old error or retry time would end the new download.
  memset(&fw, 0, sizeof fw);
  const device_hello *hello = device_current_hello();
  char path[2048];
  qz_sock_addr address = model_get_phone()->stbc_address;
  bool through_tunnel = tunnelled();
  bool named = device_name(path, sizeof path, "FIRMWARE_");
  if (named) {
    size_t n = strlen(path);
    int m = snprintf(path + n, sizeof path - n, "_%8.8X_%u", hello->required_firmware, hello->required_revision);
    named = m > 0 && static_cast<size_t>(m) < sizeof path - n;
  }
  // The override replaces path and address and goes outside the tunnel. It does not apply in the
  // adjunct adjunct's round.
  if (named && opt_device_file && *opt_device_file && !adjuncts.adjunct_adjunct_loop) {
    named = snprintf(path, sizeof path, "%s", opt_device_file) < static_cast<int>(sizeof path) &&
            qz_sock_addr_parse_str_ext(&address, opt_device_ip, QZ_SOCK_ADDR_PARSE_NO_PORT) == ERROR_SUCCESS;
    qz_sock_addr_set_port(&address, static_cast<uint16_t>(opt_device_port));
    through_tunnel = false;
    if (named) QZ_WARN(DEBUG_PHONE, "* Overriding device firmware (downloading %s from %p{qz_sock_addr})", path, &address);
  }
  // The body lands directly behind the header space of fw.frame, which is where the callback reads
  // each chunk.
  if (!named || !http_get_with_callback(&address, through_tunnel, path, fw.frame + PCOMMS_FRAME_HEADER_SIZE,
                                        PCOMMS_FRAME_DATA_SIZE, firmware_callback)) {
    QZ_WARN(DEBUG_PHONE, "Couldn't start firmware download");
    next_device_state(DEVICE_ERROR);
    return;
  }
  next_device_state(DEVICE_SENDING_FW);
}

void sending_firmware() {
  // Tested before the request status, so that a retry request leads to the delay whatever the
  // status says about the refused transfer.
  if (fw.valid && !fw.error && fw.next_retry != 0) {
    http_request_cancel();
    next_device_state(DEVICE_DELAY_DOWNLOAD);
    return;
  }
  int status = http_request_get_status();
  if (status == HTTP_STATUS_FAILED || (fw.valid && fw.error)) {
    next_device_state(DEVICE_ERROR);
    return;
  }
  if (!fw.valid) {
    if (status == HTTP_STATUS_COMPLETED) next_device_state(DEVICE_ERROR);  // an empty body
    return;
  }
  int progress = fw.total ? static_cast<int>(fw.sent * 100 / fw.total) : 0;
  // Logs only when a new ten is reached: going from 19 to 21 percent logs, as 2 > 1, but going
  // from 21 to 25 does not.
  if (progress / 10 > fw.progress / 10)
    QZ_DEBUG(DEBUG_PHONE, "%s upgrade progress (%i%%)",
             adjuncts.adjunct_adjunct_loop ? "Adjunct adjunct" : "Video monitor", progress);
  fw.progress = progress;
  // The byte count decides, not the HTTP status, so the state moves on as soon as the last
  // announced byte has been sent.
  if (fw.sent == fw.total) {
    next_device_state(DEVICE_EXPECTING_DISCONNECT);
  } else if (status == HTTP_STATUS_COMPLETED) {
    // The body ended short of what the server announced.
    QZ_WARN(DEBUG_PHONE, "Firmware download ended at %llu of %u bytes", static_cast<unsigned long long>(fw.sent),
            fw.total);
    next_device_state(DEVICE_ERROR);
  }
}

// No new state is set here; when the time has come the link is dropped.
void delay_download() {
  QZ_ASSERT(fw.valid && fw.next_retry != 0);
  if (now() < fw.next_retry) return;
  device_disconnect_link();
}

bool send_chunk(const void *bytes, size_t length) {
  if (!device_send(DEVICE_FRAME_TEXT, bytes, length, false)) {
    fw.error = true;
    return false;
  }
  fw.sent += length;
  return true;
}

}  // namespace

// For "FIRMWARE=1A2B,FWREVISION=7" the record gets 0x1A2B and 7. At most eight hex digits are
// read, so a ninth fails the comparison with ",FWREVISION=". Text after the revision digits is
// ignored, and the record is written only when everything has parsed.
bool device_parse_requirements(const char *text, size_t length, device_hello *hello) {
  static const char firmware[] = "FIRMWARE=", revision[] = ",FWREVISION=";
  size_t at = sizeof firmware - 1;
  if (length < at || memcmp(text, firmware, at) != 0) return false;
  uint32_t fw_value = 0;
  size_t digits = 0;
  for (; at < length && digits < 8; at++, digits++) {
    char ch = text[at];
    int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (v < 0) break;
    fw_value = fw_value << 4 | static_cast<uint32_t>(v);
  }
  if (digits == 0) return false;
  size_t r = sizeof revision - 1;
  // at never passes length, so the subtraction cannot wrap, and the comparison stays inside the
  // text.
  if (length - at < r || memcmp(text + at, revision, r) != 0) return false;
  at += r;
  uint64_t rev = 0;
  digits = 0;
  for (; at < length && text[at] >= '0' && text[at] <= '9'; at++, digits++) {
    rev = rev * 10 + static_cast<uint64_t>(text[at] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however many digits follow.
    if (rev > UINT32_MAX) return false;
  }
  if (digits == 0) return false;
  hello->required_firmware = fw_value;
  hello->required_revision = static_cast<uint32_t>(rev);
  return true;
}

int device_parse_retry(const uint8_t *chunk, size_t length, uint32_t *seconds) {
  // The prefix has 15 characters, so the minimum of 16 guarantees at least one character to parse.
  if (length < 16 || length > PCOMMS_FRAME_DATA_SIZE - 1 || memcmp(chunk, RETRY_PREFIX, RETRY_PREFIX_LENGTH) != 0)
    return 0;
  uint64_t value = 0;
  // Everything up to the end of the chunk must be a digit: "QUORVANE_RETRY=30" gives 30 seconds,
  // while a trailing newline makes the request invalid.
  for (size_t i = RETRY_PREFIX_LENGTH; i < length; i++) {
    if (chunk[i] < '0' || chunk[i] > '9') return -1;
    value = value * 10 + static_cast<uint64_t>(chunk[i] - '0');
    if (value > UINT32_MAX) return -1;
  }
  *seconds = static_cast<uint32_t>(value);
  return 1;
}

// Only the first chunk can carry a retry request or the size check. Refusals are recorded in
// fw.error or fw.next_retry before returning false, because the sending state learns of them only
// from there.
bool firmware_callback(size_t length, int64_t total) {
  const uint8_t *chunk = fw.frame + PCOMMS_FRAME_HEADER_SIZE;
  if (!fw.valid) {
    fw.valid = true;
    uint32_t seconds = 0;
    int retry = device_parse_retry(chunk, length, &seconds);
    if (retry > 0) {
      QZ_INFO(DEBUG_PHONE, "Delaying videomonitor firmware download for %i seconds", static_cast<int>(seconds));
      fw.next_retry = now() + qz_dur_from_secs(static_cast<int64_t>(seconds));
      // Zero means that no retry is set, so a computed time of exactly 0 is moved by one.
      if (fw.next_retry == 0) fw.next_retry = 1;
      return false;
    }
    if (retry < 0) {
      QZ_WARN(DEBUG_PHONE, "Invalid retry interval");
      fw.error = true;
      return false;
    }
    // The device takes the announced size on trust: an unknown or
    // impossible one never reaches it.
    if (!http_response_length_announced() || total <= 0 || total > static_cast<int64_t>(UINT32_MAX)) {
      QZ_WARN(DEBUG_PHONE, "Firmware size unusable (%lld)", static_cast<long long>(total));
      fw.error = true;
      return false;
    }
    fw.total = static_cast<uint32_t>(total);
    if (!send_chunk(&fw.total, sizeof fw.total)) return false;
    // send_chunk has just counted the four bytes of the size itself. They are not part of the
    // image, and leaving them in would make the count reach the total four bytes early.
    fw.sent = 0;
  } else if (fw.error || fw.next_retry != 0) {
    return false;
  }
  // Tested before sending, so the device never gets more than was announced: with 900 of 1000
  // bytes sent, a chunk of 200 is refused whole.
  if (fw.sent + length > fw.total) {
    QZ_WARN(DEBUG_PHONE, "Firmware download passes its announced size (%u)", fw.total);
    fw.error = true;
    return false;
  }
  return send_chunk(chunk, length);
}

void device_firmware_step() {
  switch (adjuncts.state) {
    case DEVICE_OBTAINING_FW_REQUIREMENTS:
      obtaining_requirements();
      break;
    case DEVICE_PARSING_FW_REQUIREMENTS:
      parsing_requirements();
      break;
    case DEVICE_SENDING_FW_REQUIREMENTS:
      sending_requirements();
      break;
    case DEVICE_AWAITING_FW_OUTCOME:
      awaiting_outcome();
      break;
    case DEVICE_NEEDS_NEW_FW:
      needs_new_firmware();
      break;
    case DEVICE_NEW_FW_WAITING_FOR_PBX:
      new_firmware_waiting();
      break;
    case DEVICE_OBTAINING_FW:
      obtaining_firmware();
      break;
    case DEVICE_SENDING_FW:
      sending_firmware();
      break;
    case DEVICE_DELAY_DOWNLOAD:
      delay_download();
      break;
    // The remaining states, DEVICE_EXPECTING_DISCONNECT among them, need no work here.
    default:
      break;
  }
}
