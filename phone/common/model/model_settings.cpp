// Local settings: defaults, loading settings.dat section by section, saving
// a snapshot on the blocking-task thread; pushed settings and the network
// options.
#include "phone/common/model/model_settings.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/wc/qz_wcs.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/blockingtask/blocking_task.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/logging/logging.h"
#include "phone/common/model/model_internal.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/upgrade/controller_upgrade.h"
#include "phone/dictionary/dictionary.h"

namespace {

// Fills the phone record's local settings from the sections of the settings file and writes them
// back from a snapshot. Loading overwrites just the fields that a valid section supplies, so the
// defaults have to be set before it. Saving to the file is queued as a blocking task, while saving
// to the service is delayed by a timer that merges requests made close together.
const uint32_t ADDRESS_NONE = 0xFFFFFFFFu;

model_local_settings_t &local() { return model_get_phone()->local; }

// Copies the four bytes as they lie in the file, so the address is not byte-swapped, unlike
// numbers read with settings_get_u32. The copy also allows any alignment.
uint32_t get_ip(const uint8_t *at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// A character takes four bytes in the file. The last element is overwritten with the terminator,
// so a count of 5 yields at most 4 characters.
void get_wide(qz_wchar *out, const uint8_t *at, size_t count) {
  for (size_t i = 0; i < count; i++) out[i] = settings_get_u32(at + 4 * i);
  out[count - 1] = 0;
}

// A text field of the file: at most size - 1 bytes, always terminated.
void get_text(char *out, const uint8_t *at, size_t size) {
  // The precision stops the read inside the field even when the file holds no terminating zero
  // there.
  std::snprintf(out, size, "%.*s", static_cast<int>(size - 1), reinterpret_cast<const char *>(at));
}

const char *on_off(uint32_t v) { return v ? "ON" : "OFF"; }

// The offsets are the file's layout, so a change here has to be matched by the code that builds
// the image.
void apply_section1(const uint8_t *payload, uint32_t version) {
  model_local_settings_t &l = local();
  l.dhcp = settings_get_u32(payload) != 0;
  l.static_ip = get_ip(payload + 4);
  l.netmask = get_ip(payload + 8);
  l.gateway = get_ip(payload + 12);
  l.auto_discovery = settings_get_u32(payload + 16) != 0;
  l.provisioning_ip = get_ip(payload + 20);
  l.net_port_speed = settings_get_u32(payload + 24);
  l.pc_port_speed = settings_get_u32(payload + 28);
  char net[64], pc[64];
  dictionary_debug_lookup(model_settings_port_speed_to_string(l.net_port_speed), net, sizeof net);
  dictionary_debug_lookup(model_settings_port_speed_to_string(l.pc_port_speed), pc, sizeof pc);
  QZ_INFO(DEBUG_PHONE, "*** Local settings (v%u) ***", version);
  QZ_INFO(DEBUG_PHONE, "DHCP:                %s", on_off(l.dhcp));
  QZ_INFO(DEBUG_PHONE, "IP:                  %p{ip}", static_cast<const void *>(&l.static_ip));
  QZ_INFO(DEBUG_PHONE, "Netmask:             %p{ip}", static_cast<const void *>(&l.netmask));
  QZ_INFO(DEBUG_PHONE, "Gateway:             %p{ip}", static_cast<const void *>(&l.gateway));
  QZ_INFO(DEBUG_PHONE, "PBX Auto-Discovery:  %s", on_off(l.auto_discovery));
  QZ_INFO(DEBUG_PHONE, "HTTP IP:             %p{ip}", static_cast<const void *>(&l.provisioning_ip));
  QZ_INFO(DEBUG_PHONE, "Net Port Speed:      %s", net);
  QZ_INFO(DEBUG_PHONE, "PC Port Speed:       %s", pc);
}

void apply_section2(const uint8_t *payload, uint32_t version) {
  model_local_settings_t &l = local();
  uint32_t nameserver = get_ip(payload);
  // Neither all zeros nor all ones is a usable nameserver; the current one stays, which is the
  // default if nothing else has set it.
  if (nameserver == 0 || nameserver == ADDRESS_NONE)
    QZ_WARN(DEBUG_PHONE, "Ignoring invalid nameserver (%p{ip}, using=%p{ip})", static_cast<const void *>(&nameserver),
            static_cast<const void *>(&l.nameserver));
  else
    l.nameserver = nameserver;
  l.language = settings_get_u32(payload + 4);
  std::memset(l.suid, 0, sizeof l.suid);
  std::memcpy(l.suid, payload + 1028, 32);
  // A SUID given on the command line replaces the one from the file. It has to come after the
  // copy, or the file would win.
  if (opt_suid && opt_suid[0]) std::snprintf(l.suid, sizeof l.suid, "%s", opt_suid);
  get_wide(l.user_name, payload + 8, MODEL_USER_NAME_LEN);
  // One word of the file sets both login flags.
  bool login = settings_get_u32(payload + 1060) != 0;
  l.auto_login = login;
  l.second_login = login;
  std::memcpy(l.login_data, payload + 1064, sizeof l.login_data);
  l.login_value = settings_get_u32(payload + 1112);
  char language[64];
  dictionary_debug_language_lookup(l.language, language, sizeof language);
  QZ_INFO(DEBUG_PHONE, "*** Local settings (v%u) ***", version);
  QZ_INFO(DEBUG_PHONE, "Language:    %s", language);
  QZ_INFO(DEBUG_PHONE, "Nameserver:  %p{ip}", static_cast<const void *>(&l.nameserver));
  // The storage hosts take the SUID as a credential: only whether it is set.
  QZ_INFO(DEBUG_PHONE, "SUID:        %s", l.suid[0] ? "set" : "empty");
  QZ_INFO(DEBUG_PHONE, "Username:    %ls", reinterpret_cast<const wchar_t *>(l.user_name));
  QZ_INFO(DEBUG_PHONE, "Auto login:  %s", login ? "Yes" : "No");
  QZ_INFO(DEBUG_TAG, "suid: %s", l.suid[0] ? "set" : "empty");
  dictionary_set_language(l.language);
}

// Reads a 20-byte address record: the family in bytes 0 and 1, the address from byte 2, the port
// in bytes 18 and 19, low byte first. Port bytes 0x50 0x00 give 80. In the file 2 is IPv4 and 30
// is IPv6, whatever value the platform gives AF_INET6. Family 0 is an empty entry and leaves the
// address cleared without a warning.
void read_address(qz_sock_addr *a, const uint8_t *at) {
  uint16_t family = static_cast<uint16_t>(at[0] | at[1] << 8);
  uint16_t port = static_cast<uint16_t>(at[18] | at[19] << 8);
  qz_sock_addr_clear(a);
  if (family == 2) {
    uint32_t v4;
    std::memcpy(&v4, at + 2, 4);
    qz_sock_addr_construct_addr4_port(a, v4, port);
  } else if (family == 30) {
    uint64_t high, low;
    std::memcpy(&high, at + 2, 8);
    std::memcpy(&low, at + 10, 8);
    qz_sock_addr_construct_addr6_port(a, high, low, port);
  } else if (family != 0) {
    QZ_WARN(DEBUG_PHONE, "Unsupported family %i loading qz_sock_addr.", family);
  }
}

void log_ocr_host(const model_local_settings_t &l) {
  char text[1024];
  int at = 0;
  // snprintf returns the length it wanted to write, so the position can run past the buffer. At
  // position 1030 of 1024 the room is 0, where a plain subtraction would wrap to a huge size.
  auto room = [&]() { return at < static_cast<int>(sizeof text) ? sizeof text - static_cast<size_t>(at) : 0; };
  if (l.ocr_host[0]) at += std::snprintf(text, sizeof text, "%s = ", l.ocr_host);
  at += std::snprintf(text + at, room(), "[");
  const char *separator = "";
  for (const auto &a : l.ocr_hosts) {
    if (!qz_sock_addr_is_valid(&a) || room() == 0) continue;
    at += qz_sprintf(text + at, room(), "%s%p{qz_sock_addr:ip}", separator, &a);
    separator = ", ";
  }
  if (room() > 0) std::snprintf(text + at, room(), "]");
  QZ_INFO(DEBUG_PHONE, "OCR host:    %s", text);
}

// The size decides which fields are present; those beyond the end keep their current value. Six
// texts of 512 bytes fill the first 3072. A size of 3100, for instance, brings the gain and the
// PIN but no OCR host.
void apply_section3(const uint8_t *payload, uint32_t size) {
  model_local_settings_t &l = local();
  char *texts[6] = {l.camera_name, l.camera_id, l.microphone_name, l.microphone_id, l.speaker_name, l.speaker_id};
  for (int i = 0; i < 6; i++) get_text(texts[i], payload + 512 * i, MODEL_DEVICE_TEXT_SIZE);
  if (size > 3072) l.microphone_gain = static_cast<int32_t>(settings_get_u32(payload + 3072));
  if (size > 3076) {
    get_wide(l.unlock_pin, payload + 3076, 5);
    size_t n = qz_wcslen(l.unlock_pin);
    // The PIN is either absent or exactly four characters. Since get_wide cuts it at four, lengths
    // 1 to 3 are the ones rejected here.
    if (n != 0 && n != 4) {
      QZ_WARN(DEBUG_PHONE, "Bad unlock PIN in MMC.");
      l.unlock_pin[0] = 0;
    }
  }
  if (size > 3390) {
    // The host name must end inside its field. If it does not, the name and the addresses after it
    // are both left as they were.
    if (!std::memchr(payload + 3128, 0, MODEL_OCR_HOST_SIZE)) {
      QZ_WARN(DEBUG_PHONE, "Bad OCR host in MMC.");
    } else {
      get_text(l.ocr_host, payload + 3128, MODEL_OCR_HOST_SIZE);
      for (size_t i = 0; i < MODEL_OCR_HOSTS; i++) read_address(&l.ocr_hosts[i], payload + 3390 + 20 * i);
    }
  }
  if (size >= 3385) std::memcpy(l.zel_mac, payload + 3384, 6);
  if (size >= 3551) {
    std::memcpy(l.token, payload + 3550, sizeof l.token);
    // Cleared first because the loop can only set it: one non-zero byte is enough to make the
    // token count as present.
    l.token_present = 0;
    for (uint8_t b : l.token) l.token_present |= b != 0;
    if (size > 4422) l.im_seq_num = settings_get_u32(payload + 4422);
    // When the payload reaches this byte, it alone decides and only the value 1 means yes. A
    // shorter payload falls back to whether a token is present.
    l.cached_credentials = size > 4426 ? payload[4426] == 1 : l.token_present;
  } else {
    l.cached_credentials = l.token_present;
  }
  char mac[18];
  QZ_INFO(DEBUG_PHONE, "Camera:      %s (%s)", l.camera_name, l.camera_id);
  QZ_INFO(DEBUG_PHONE, "Microphone:  %s (%s)", l.microphone_name, l.microphone_id);
  QZ_INFO(DEBUG_PHONE, "Speaker:     %s (%s)", l.speaker_name, l.speaker_id);
  QZ_INFO(DEBUG_PHONE, "Mic Gain:    %i", l.microphone_gain);
  // The PIN is a secret: only whether one is set.
  QZ_INFO(DEBUG_PHONE, "Unlock PIN:  %s", l.unlock_pin[0] ? "set" : "empty");
  log_ocr_host(l);
  QZ_INFO(DEBUG_PHONE, "Zel Mac:     %s", model_mac_address_to_str(l.zel_mac, mac, ":", sizeof mac));
  QZ_INFO(DEBUG_PHONE, "IM seq num:  %u", l.im_seq_num);
}

void save_to_mmc(void *block) {
  auto *snapshot = static_cast<const model_local_settings_t *>(block);
  // The image is static, so two saves must not run at the same time. It is built from the
  // snapshot, not from the live settings, which may change meanwhile.
  static uint8_t image[SETTINGS_FILE_SIZE];
  settings_build_image(snapshot, image);
  QZ_INFO(DEBUG_PHONE, "Start saving settings to disk");
  time_t start = time(nullptr);
  settings_save(0, image, sizeof image);
  QZ_INFO(DEBUG_PHONE, "Completed saving settings (%llds)", static_cast<long long>(time(nullptr) - start));
}

qzloop_timer save_to_pbx_timer;
// Lets the timer be created on first use and just once.
bool save_to_pbx_timer_made;

void save_to_pbx_fired(qzloop_timer *, void *) { model_settings_save_to_pbx(); }

}  // namespace

void model_settings_set_defaults() {
  model_local_settings_t &l = local();
  // Zero is the default for the fields not named below.
  std::memset(&l, 0, sizeof l);
  l.dhcp = 1;
  l.static_ip = l.netmask = l.gateway = ADDRESS_NONE;
  l.nameserver = htonl(0x08080808);
  l.auto_discovery = 1;
  l.provisioning_ip = ADDRESS_NONE;
  l.microphone_gain = -1;
  l.im_seq_num = MODEL_IM_SEQ_DEFAULT;
}

// Sets these fields alone; unlike the local defaults it does not clear the rest of the pushed
// settings.
void model_settings_set_pushed_defaults() {
  model_pushed_settings_t &p = model_get_phone()->pushed;
  p.brightness = 70;
  p.internal_layout = 3;
  p.layout_flag = 0;
  p.directory_contact_order = 2;
  p.second_contact_order = 2;
  p.volume = 10;
  p.volume_companion = 6;
}

// Goes through the sections in order, and a section that fails validation does not stop the later
// ones from loading.
void model_settings_load_from_mmc() {
  static uint8_t buffer[SETTINGS_READ_SIZE];
  bool damaged = false;
  for (uint32_t section = 1; section <= SETTINGS_SECTION_COUNT; section++) {
    // The buffer is shared by the sections, so without clearing it a short read would leave bytes
    // of the previous section behind the new ones.
    std::memset(buffer, 0, sizeof buffer);
    // Passes the buffer's capacity in; afterwards it is the number of bytes to validate.
    size_t count = sizeof buffer;
    bool read = settings_load(settings_section_offset[section - 1], buffer, &count);
    bool valid = read && settings_validate_section(buffer, count, section);
    // Bytes that are not a section; a file that ends before it is only short.
    damaged |= read && count > 0 && !valid;
    const uint8_t *payload = buffer + SETTINGS_HEADER_SIZE;
    if (section == 1 && valid) apply_section1(payload, settings_get_u32(buffer + 8));
    if (section == 2) {
      if (valid) {
        apply_section2(payload, settings_get_u32(buffer + 8));
      } else {
        QZ_WARN(DEBUG_PHONE, "Force auto-discovery to on");
        // Overrides what section 1 has just set, which works because section 1 is applied first.
        local().auto_discovery = 1;
      }
    }
    if (section == 3 && valid) apply_section3(payload, settings_get_u32(buffer + 16));
  }
  // Done once after the loop, however many sections were damaged.
  if (damaged) settings_keep_damaged();
  // Has to follow the loop, since section 2 is what supplies the SUID.
  logging_remote_set_suid(local().suid);
}

// The result tells whether the task was queued, not whether the file was written.
bool model_settings_save_to_mmc() {
  QZ_INFO(DEBUG_PHONE, "Save settings...");
  blocking_task_call_block block = {};
  // The settings travel by value inside the block, so a structure that outgrows it has to stop the
  // build here.
  static_assert(sizeof(model_local_settings_t) <= sizeof block.data);
  std::memcpy(block.data, &local(), sizeof(model_local_settings_t));
  block.function = save_to_mmc;
  return blocking_task_add(BLOCKING_TASK_CALL, &block) != 0;
}

// Does nothing until the network is configured and the upgrade controller has finished. The
// request is then dropped, not kept for later.
void model_settings_save_to_pbx() {
  if (networking_is_configured() && controller_upgrade_finished()) controller_pbx_save_settings();
}

// The first call starts a five-second wait and calls during it neither add a save nor extend it:
// calls at 0 and 3 seconds lead to one save at 5. If the timer cannot be created, the flag stays
// false and the next call tries again.
void model_settings_schedule_save_to_pbx() {
  if (!save_to_pbx_timer_made) {
    if (qzloop_timer_create(ploop_get(), "save_to_pbx", &save_to_pbx_timer) != ERROR_SUCCESS) {
      QZ_INFO(DEBUG_PHONE, "Failed to create save_to_pbx timer");
      return;
    }
    save_to_pbx_timer_made = true;
  }
  if (!qzloop_timer_is_scheduled(&save_to_pbx_timer)) {
    QZ_TRACE(DEBUG_PHONE, "Schedule save to pbx timer (%dms)", 5000);
    qzloop_timer_schedule_rel(&save_to_pbx_timer, qz_dur_from_ms(5000), save_to_pbx_fired, nullptr);
  } else {
    QZ_TRACE(DEBUG_PHONE, "Save to pbx alreaded scheduled");
  }
}

// Maps a speed to a dictionary id: 0 to 4 become 445 to 449, so 2 gives 447, and any other value
// gives 1.
uint32_t model_settings_port_speed_to_string(uint32_t speed) { return speed <= 4 ? 445 + speed : 1; }

uint32_t model_settings_sort_order_to_string(uint32_t order) {
  return order == 1 ? 455 : order == 2 ? 456 : 1;
}

// Ringtones 0 to 7 become 459 to 466; 8 and above give 1, the same fallback as the other two
// mappings.
uint32_t model_settings_ringtone_to_string(uint32_t ringtone) { return ringtone <= 7 ? 459 + ringtone : 1; }
