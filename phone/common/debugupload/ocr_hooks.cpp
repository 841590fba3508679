// What the crash-report code needs of the core: the server from the local
// settings, the settings file with its secrets cleared, and the upgrade
// controller's count of reports.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/hash/crc32.h"
#include "base/ocr/hollin_ocr.h"
#include "base/ocr/ocr_upload.h"
#include "phone/common/buildinfo/build_info.h"
#include "phone/common/debugupload/debug_upload.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/upgrade/controller_upgrade.h"

namespace {

// Offsets in section 3's payload.
constexpr size_t PIN_AT = 3076, PIN_BYTES = 5 * 4;
constexpr size_t TOKEN_AT = 3550, TOKEN_BYTES = MODEL_TOKEN_SIZE;

bool upload_server(ocr_upload_server *s) {
  // A core pointed at one service address reaches no other server by a
  // name of its own.
  s->builtin_forbidden = cmdline_option_specified("pbx_ip");
  // The upload process reads the settings itself; on the debug-upload
  // thread the running core's model already holds them.
  if (!debug_upload_is_running()) {
    if (!model_create_read_id_only()) return false;
    model_settings_set_defaults();
    model_settings_load_from_mmc();
  }
  const model_phone_t *phone = model_get_phone();
  const model_local_settings_t &l = phone->local;
  snprintf(s->host, sizeof s->host, "%s", l.ocr_host);
  static_assert(OCR_UPLOAD_ADDRESSES == MODEL_OCR_HOSTS);
  for (int i = 0; i < OCR_UPLOAD_ADDRESSES; i++) s->addresses[i] = l.ocr_hosts[i];
  s->port = 443;
  snprintf(s->suid, sizeof s->suid, "%s", l.suid);
  snprintf(s->user_agent, sizeof s->user_agent, "%s", model_get_http_user_agent());
  s->tls = phone_tls_context();
  return s->tls != nullptr;
}

void clear(uint8_t *image, size_t length, size_t at, size_t count) {
  if (at >= length) return;
  memset(image + at, 0, count < length - at ? count : length - at);
}

bool write_new(const char *file, const uint8_t *bytes, size_t length) {
  int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && length > 0) {
    ssize_t n = write(fd, bytes, length);
    ok = n > 0;
    if (ok) {
      bytes += n;
      length -= static_cast<size_t>(n);
    }
  }
  return close(fd) == 0 && ok;
}

}  // namespace

// The file as it is, but the sign-in token and unlock PIN are zero; the
// section's check word is made again only when it was right before, so a
// damaged file still shows as damaged.
bool debug_upload_settings_copy(const char *file) {
  uint8_t image[SETTINGS_READ_SIZE];
  size_t length = sizeof image;
  memset(image, 0, sizeof image);
  if (!settings_load(0, image, &length) || length == 0) return false;
  const size_t section = settings_section_offset[2], payload = section + SETTINGS_HEADER_SIZE;
  bool checked = false;
  uint32_t size = 0;
  if (length >= payload) {
    size = settings_get_u32(image + section + 16);
    checked = size <= settings_section_payload[2] && payload + size <= length &&
              crc32_calculate(image + payload, size) == settings_get_u32(image + section + 12);
  }
  clear(image, length, payload + PIN_AT, PIN_BYTES);
  clear(image, length, payload + TOKEN_AT, TOKEN_BYTES);
  if (checked) {
    uint32_t crc = crc32_calculate(image + payload, size);
    for (int i = 0; i < 4; i++) image[section + 12 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  return write_new(file, image, length);
}

void debug_upload_bind_reports() {
  static const hollin_ocr_hooks hooks = {upload_server,    debug_upload_settings_copy, firmware_ocr_zip_created,
                                         QZ_BUILD_VERSION, QZ_BUILD_NUMBER,            build_stamp};
  hollin_ocr_set_hooks(&hooks);
}
