// The service's orders: restarts, media statistics, log upload, and the
// texts of the wireless presentation.
#include "base/qzc/debug/debug.h"
#include "base/transport/pcomms.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/debugupload/debug_upload.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"
#include "phone/media/phone_media.h"

namespace {

// 0x902 has no name here and ends in the default branch of evsip_misc_item.
enum : uint32_t {
  KEY_MISC_REBOOT = 0x900,
  KEY_MISC_DISABLE_MEDIA_STATS = 0x901,
  KEY_MISC_PERFORM_BANDWIDTH_TEST = 0x903,
  KEY_MISC_UPLOAD_LOGS = 0x904,
  KEY_MISC_MEDIA_STATS_INTERVAL = 0x905,
  KEY_MISC_SOFT_REBOOT = 0x906,
  KEY_MISC_MIRACAST_NAME = 0x907,
  KEY_MISC_WIFI_CONTENT_ICON = 0x908,
  KEY_MISC_WIFI_CONTENT_LABEL = 0x909,
  KEY_MISC_FETCH_FIRMWARE = 0x90A,
};

// Attached-device kinds that cannot take a log-upload request.
constexpr uint32_t DEVICE_NONE = 0;
constexpr uint32_t DEVICE_NO_LINK = 3;
constexpr size_t DEVICE_FRAME_HEADER = 20;

// Both carry the delay from the order to the controller once the cached sign-in is gone; their
// signature is what the invalidate call takes as a callback.
void cb_reboot(uint32_t delay) { controller_reboot_or_restart_networking(delay); }
void cb_restart(uint32_t delay) { controller_restart_networking(delay); }

// Asks the attached device first and returns once that request has been sent. With no usable
// device, or when sending fails, the phone uploads its own logs. Kind 1 tries the link, kind 3
// goes straight to the local upload.
void upload_logs() {
  QZ_INFO(DEBUG_EVSIP, "MISC_UPLOAD_LOGS");
  uint32_t device = model_get_phone()->attached_device;
  if (device != DEVICE_NONE && device != DEVICE_NO_LINK) {
    // A device-link frame of type 0xFFE3 without payload.
    uint8_t frame[DEVICE_FRAME_HEADER] = {0x00, 0x00, 0x01, 0x00, 0xE3, 0xFF};
    // The length given is 0 although the buffer holds 20 header bytes; the bytes not listed above
    // are zero.
    error_code err = pcomms_send(phone_pcomms_context(), frame, 0);
    if (err == ERROR_SUCCESS) {
      QZ_INFO(DEBUG_EVSIP, "Request adjunct log upload");
      return;
    }
    QZ_INFO(DEBUG_EVSIP, "Failed to request adjunct log upload (err=%i)", static_cast<int>(err));
  }
  QZ_INFO(DEBUG_EVSIP, "Start local log upload");
  debug_upload_logs(true, false);
}

}  // namespace

// Handles one item per call and writes into the phone model. Numbers and flags go through v or
// flag first, so a value that does not parse leaves its model field alone; the two texts are
// parsed straight into the model.
void evsip_misc_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  model_phone_t *phone = model_get_phone();
  uint32_t v;
  bool flag;
  qz_wchar scratch[MODEL_NUMBER_LABEL_LEN];
  switch (key) {
    case KEY_MISC_REBOOT:
    case KEY_MISC_SOFT_REBOOT:
      if (!parse_uint32(key, data, length, &v)) return;
      QZ_INFO(DEBUG_EVSIP, "%s (delay for %u seconds)", key == KEY_MISC_REBOOT ? "MISC_REBOOT" : "MISC_SOFT_REBOOT", v);
      // The restart waits until the cached sign-in is dropped.
      controller_connection_invalidate_fast_sign_in_with_callback(key == KEY_MISC_REBOOT ? cb_reboot : cb_restart, v);
      return;
    case KEY_MISC_DISABLE_MEDIA_STATS:
      if (!parse_qz_bool(key, data, length, &flag)) return;
      phone->media_stats_disable = flag;
      QZ_INFO(DEBUG_EVSIP, "MISC_DISABLE_MEDIA_STATS: %s", flag ? "true" : "false");
      return;
    // Nothing is read from the value; tests are ordered with the BANDWIDTH_TEST container instead.
    case KEY_MISC_PERFORM_BANDWIDTH_TEST:
      QZ_WARN(DEBUG_EVSIP, "Got deprecated MISC_PERFORM_BANDWIDTH_TEST: ignoring");
      return;
    case KEY_MISC_UPLOAD_LOGS:
      // The value is not looked at, so any length starts the upload.
      upload_logs();
      return;
    case KEY_MISC_MEDIA_STATS_INTERVAL: {
      // Two four-byte numbers are read below, so any other length must stop here; the earlier
      // intervals then stay.
      if (length != 8) {
        QZ_WARN(DEBUG_EVSIP, "Expect MISC_MEDIA_STATS_INTERVAL to have length 8");
        return;
      }
      // The bytes 0,0,0,5,0,0,0,30 give start 5 and interval 30. The signed copies serve the %d
      // log; casting back keeps the bits.
      int32_t start = static_cast<int32_t>(evsip_read_u32(data));
      int32_t interval = static_cast<int32_t>(evsip_read_u32(data + 4));
      phone->media_stats_first_interval = static_cast<uint32_t>(start);
      phone->media_stats_interval = static_cast<uint32_t>(interval);
      QZ_INFO(DEBUG_EVSIP, "MISC_MEDIA_STATS_INTERVAL: start=%ds next=%ds", start, interval);
      return;
    }
    case KEY_MISC_MIRACAST_NAME:
      if (parse_string(key, phone->miracast_name, MODEL_TEXT_LEN, data, length, ctx->evsip_utf8))
        QZ_INFO(DEBUG_EVSIP, "MISC_MIRACAST_NAME: %ls", evsip_log_text(phone->miracast_name, scratch, MODEL_TEXT_LEN));
      return;
    case KEY_MISC_WIFI_CONTENT_LABEL:
      if (parse_string(key, phone->wifi_content_label, MODEL_NUMBER_LABEL_LEN, data, length, ctx->evsip_utf8))
        QZ_INFO(DEBUG_EVSIP, "MISC_WIFI_CONTENT_LABEL: %ls",
                evsip_log_text(phone->wifi_content_label, scratch, MODEL_NUMBER_LABEL_LEN));
      return;
    case KEY_MISC_WIFI_CONTENT_ICON:
      if (!parse_uint32(key, data, length, &v)) return;
      phone->wifi_content_icon = v;
      QZ_INFO(DEBUG_EVSIP, "MISC_WIFI_CONTENT_ICON: %u", v);
      return;
    // The flag is parsed for the log line; no download starts.
    case KEY_MISC_FETCH_FIRMWARE:
      if (parse_qz_bool(key, data, length, &flag))
        QZ_INFO(DEBUG_EVSIP, "Ignoring MISC_FETCH_FIRMWARE (%d) - config flag not set", flag);
      return;
    default:
      evsip_unexpected(key, length);
      return;
  }
}
