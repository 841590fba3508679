// Named parameters, pointer parameters, configuration records and the
// resource estimate of the H.264 decoders.

#include "codecs/video/h264/decoder/h264_decoder_config.h"

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/video/h264/common/h264_levels.h"

namespace {

int flag(const char *value) { return atoi(value) != 0 ? 1 : 0; }

void raise_alloc_limit(h264_decoder_config_t *c) {
  if (c->max_frame_size_in_macroblocks > c->alloc_frame_size_limit)
    c->alloc_frame_size_limit = c->max_frame_size_in_macroblocks;
}

// Parameters that only make sense before init.
enum param_kind { BEFORE_INIT, ANY_TIME };

struct int_param {
  const char *name;
  param_kind kind;
  bool is_flag;
  size_t offset;
  size_t size;
};

#define H264_INT_PARAM(name, kind, is_flag, field) \
  {name, kind, is_flag, offsetof(h264_decoder_config_t, field), sizeof(h264_decoder_config_t::field)}

const int_param kIntParams[] = {
    H264_INT_PARAM("debug_no_decode_info_free", ANY_TIME, true, keep_decode_info),
    H264_INT_PARAM("quorvane_video", BEFORE_INIT, false, quorvane_video),
    H264_INT_PARAM("num_ref_images", BEFORE_INIT, false, num_ref_images),
    H264_INT_PARAM("max_images_outstanding", BEFORE_INIT, false, max_images_outstanding),
    H264_INT_PARAM("svc_allowed", BEFORE_INIT, true, svc_allowed),
    H264_INT_PARAM("threading_method", BEFORE_INIT, false, threading_method),
    H264_INT_PARAM("block_task_priority", BEFORE_INIT, false, block_task_priority),
    H264_INT_PARAM("lync", BEFORE_INIT, true, lync),
    H264_INT_PARAM("frame_check_sei", BEFORE_INIT, false, frame_check_sei),
    H264_INT_PARAM("decode_headers_only", BEFORE_INIT, true, decode_headers_only),
    H264_INT_PARAM("level", BEFORE_INIT, false, level),
    H264_INT_PARAM("rtcp_packet_loss_indication_capability", BEFORE_INIT, false, rtcp_pli),
};

void store_int(h264_decoder_config_t *c, const int_param &p, int value) {
  auto *field = reinterpret_cast<uint8_t *>(c) + p.offset;
  if (p.size == 1) {
    *field = static_cast<uint8_t>(value != 0);
  } else {
    memcpy(field, &value, sizeof value);
  }
}

// A run-time change of a value init has used: stored, but warned about.
bool changed(bool initialised, int initial, int now, const char *what) {
  if (!initialised || initial == now) return false;
  QZ_WARN(DEBUG_VIDEO, "Changing %s at run time not supported.", what);
  return true;
}

}  // namespace

void h264_decoder_config_qzv_defaults(h264_decoder_config_t *c) {
  c->level = 11;
  c->max_frame_size_in_macroblocks = 3600;
  c->rtcp_pli = 1;
  c->num_ref_images = 8;
  c->max_macroblock_rate = 108000;
  c->quorvane_video = 1;
  c->frame_check_sei = 2;
}

void h264_decoder_config_defaults(h264_decoder_config_t *c, bool qzv) {
  c->level = 41;
  c->num_ref_images = 3;
  c->alloc_frame_size_limit = 8192;
  c->max_images_outstanding = 1;
  if (qzv) h264_decoder_config_qzv_defaults(c);
}

error_code h264_decoder_set_parameter_internal(h264_decoder_config_t *c, const char *name,
                                               const char *value) {
  if (!name || !value) return ERROR_INVALID_ARGUMENT;
  QZ_INFO(DEBUG_VIDEO, "setting parameter '%s' to '%s'", name, value);
  if (!strcmp(name, "num_threads") || !strcmp(name, "thread_rank")) {
    QZ_ERROR(DEBUG_VIDEO, "set_parameter '%s' deprecated: use video_decoder_set_cpus() instead.", name);
    return ERROR_NOT_SUPPORTED;
  }
  // Addresses never come as text: a parameter string could pick what we call.
  for (const char *pointer_name :
       {"debug_callback", "rtp_extension_cb", "end_of_frame_cb", "resolution_change_cb"})
    if (!strcmp(name, pointer_name)) return ERROR_INVALID_ARGUMENT;
  if (!strcmp(name, "ssrc")) {
    char *end = nullptr;
    const unsigned long long v = strtoull(value, &end, 10);
    if (end == value || *end != '\0' || v > 0xFFFFFFFFull) return ERROR_INVALID_ARGUMENT;
    c->ssrc = static_cast<uint32_t>(v);
    c->ssrc_set = true;
    return ERROR_SUCCESS;
  }
  for (const int_param &p : kIntParams) {
    if (strcmp(name, p.name) != 0) continue;
    if (p.kind == BEFORE_INIT && c->initialised) return ERROR_INVALID_ARGUMENT;
    store_int(c, p, p.is_flag ? flag(value) : atoi(value));
    return ERROR_SUCCESS;
  }
  // Everything below may only change before init; unknown names are 2 as well.
  if (c->initialised) return ERROR_INVALID_ARGUMENT;
  if (!strcmp(name, "block_task_group_id")) {
    c->block_task_group_id = strtoull(value, nullptr, 10);
    return ERROR_SUCCESS;
  }
  for (const char *n : {"profile", "rate_kbps", "non_interleaved_packets", "max_macroblock_rate",
                        "max_decoded_picture_buffer_size"})
    if (!strcmp(name, n)) return ERROR_SUCCESS;
  if (!strcmp(name, "interleaved_packets")) {
    if (atoi(value) == 0) return ERROR_SUCCESS;
    QZ_ERROR(DEBUG_VIDEO,
             "H264 decoder configured with interleaved packets: invalid configuration; this is not "
             "supported.");
    return ERROR_NOT_SUPPORTED;
  }
  if (!strcmp(name, "max_frame_size_in_macroblocks")) {
    c->max_frame_size_in_macroblocks = atoi(value);
    raise_alloc_limit(c);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code h264_decoder_set_parameter_pointer_internal(h264_decoder_config_t *c, const char *name,
                                                       void *pointer) {
  if (!name) return ERROR_INVALID_ARGUMENT;
  QZ_INFO(DEBUG_VIDEO, "setting parameter '%s' to '%p'", name, pointer);
  if (!strcmp(name, "debug_callback"))
    c->debug_callback = reinterpret_cast<h264_debug_callback_t>(pointer);
  else if (!strcmp(name, "rtp_extension_cb"))
    c->rtp_extension_cb = pointer;
  else if (!strcmp(name, "end_of_frame_cb"))
    c->end_of_frame_cb = pointer;
  else if (!strcmp(name, "resolution_change_cb"))
    c->resolution_change_cb = pointer;
  else
    return ERROR_INVALID_ARGUMENT;
  return ERROR_SUCCESS;
}

error_code h264_decoder_configure_internal(uint32_t id, h264_decoder_config_t *c,
                                           const codec_config_t *record) {
  if (!record) return ERROR_INVALID_ARGUMENT;
  if (id == VIDEO_CODEC_QZV || id == 14) h264_decoder_config_qzv_defaults(c);
  const bool live = c->initialised;
  const h264_decoder_initial_t &init = c->initial;
  error_code non_fatal = ERROR_SUCCESS;
  const uint64_t count = codec_config_used_count(record);
  for (uint64_t i = 0; i < count; i++) {
    const codec_param_t &p = record->params[i];
    const uint32_t v = p.value.u32;
    bool warn = false;
    switch (p.id) {
      case CODEC_P_PAYLOAD_TYPE:
      case CODEC_P_VIDEO_MAX_BITRATE:
      case CODEC_P_VIDEO_RTCP_LYNC_VSR:
      case CODEC_P_H264_PROFILE:
      case CODEC_P_H264_SUPPORTS_NON_INTERLEAVED_PKTS:
      case CODEC_P_H264_MAX_DECODED_PICTURE_BUFFER_SIZE:
        break;
      case CODEC_P_VIDEO_RTCP_PLI:
        c->rtcp_pli = static_cast<uint8_t>(v);
        warn = changed(live, init.rtcp_pli, c->rtcp_pli, "rtcp_packet_loss_indication_capability");
        break;
      case CODEC_P_VIDEO_LOW_MOTION:
        c->low_motion = v != 0;
        warn = changed(live, init.low_motion, c->low_motion, "low_motion");
        break;
      case CODEC_P_VIDEO_ALLOC_IMAGE_SIZE:
        c->alloc_image_size = p.value.image_size;
        warn = live && memcmp(&init.alloc_image_size, &c->alloc_image_size,
                              sizeof c->alloc_image_size) != 0;
        if (warn) QZ_WARN(DEBUG_VIDEO, "Changing alloc_image_size at run time not supported.");
        break;
      case CODEC_P_H264_LEVEL:
        c->level = h241_level_to_h264_level(static_cast<int32_t>(v));
        warn = changed(live, init.level, c->level, "level");
        break;
      case CODEC_P_H264_SUPPORTS_INTERLEAVED_PKTS:
        if (static_cast<uint8_t>(v) != 0) {
          QZ_ERROR(DEBUG_VIDEO, "Encoder cannot operate with interleaved packets.");
          return ERROR_NOT_SUPPORTED;
        }
        break;
      case CODEC_P_H264_MAX_FRAME_SIZE_IN_MACROBLOCKS:
        c->max_frame_size_in_macroblocks = static_cast<int>(v);
        raise_alloc_limit(c);
        warn = changed(live, init.max_frame_size_in_macroblocks, c->max_frame_size_in_macroblocks,
                       "max_frame_size_in_macroblocks");
        break;
      case CODEC_P_H264_MAX_MACROBLOCK_RATE:
        c->max_macroblock_rate = static_cast<int>(v);
        warn = changed(live, init.max_macroblock_rate, c->max_macroblock_rate, "max_macroblock_rate");
        break;
      case CODEC_P_QZV_MAX_REFERENCE_FRAMES:
        c->num_ref_images = static_cast<int>(v);
        warn = changed(live, init.num_ref_images, c->num_ref_images, "num_ref_images");
        break;
      default:
        QZ_WARN(DEBUG_VIDEO, "Unknown or invalid parameter %d (value %d).", static_cast<int>(p.id),
                static_cast<int>(v));
        warn = true;
        break;
    }
    if (warn) non_fatal = ERROR_INVALID_ARGUMENT;
  }
  if (!live)
    c->initial = {c->level,          c->max_frame_size_in_macroblocks, c->rtcp_pli, c->num_ref_images,
                  c->max_macroblock_rate, c->low_motion,                c->alloc_image_size};
  if (non_fatal != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_VIDEO, "Ignoring non-fatal error (%d).", static_cast<int>(non_fatal));
  return ERROR_SUCCESS;
}

void h264_decoder_alloc_size(const h264_decoder_config_t *c, int *width, int *height) {
  if (c->alloc_image_size.frame_rate != 0) {
    *width = static_cast<int>(c->alloc_image_size.size >> 16);
    *height = static_cast<int>(c->alloc_image_size.size & 0xFFFF);
  } else {
    *width = 1920;
    *height = 1088;
  }
}

error_code h264_decoder_resources_required_internal(const h264_decoder_config_t *c, int kind,
                                                    int rate, video_codec_resources_t *out) {
  int w, h;
  h264_decoder_alloc_size(c, &w, &h);
  const uint32_t fps = c->alloc_image_size.frame_rate != 0 ? c->alloc_image_size.frame_rate : 30;
  out->words[2] = 4;
  out->words[3] = static_cast<uint16_t>(w);
  out->words[4] = static_cast<uint16_t>(h);
  const int band = h <= 448 ? 0 : h <= 576 ? 1 : h <= 720 ? 2 : 3;
  const bool fast = fps >= 60;
  switch (kind) {
    case 1:
    case 2: {
      int amount = band + 1;
      if (c->low_motion)
        amount = h <= 576 ? 1 : 2;
      else if (kind == 1 && fast)
        amount = band + 2;
      out->words[0] = static_cast<uint32_t>(amount);
      out->words[1] = 1;
      break;
    }
    case 3: {
      if (rate == 0) return ERROR_INVALID_ARGUMENT;
      const int x = c->low_motion ? (h <= 576 ? 10 : 20) : fast ? 10 * (band + 2) : 10 * (band + 1);
      out->words[0] = static_cast<uint32_t>(3300 * int64_t{x} / rate);
      out->words[1] = 100;
      break;
    }
    case 0:
    case 4:
      out->words[0] = 1;
      out->words[1] = 1;
      break;
    default:
      break;
  }
  return ERROR_SUCCESS;
}

error_code h264_decoder_config_check(const h264_decoder_config_t *c) {
  int w, h;
  h264_decoder_alloc_size(c, &w, &h);
  const int64_t mbs = int64_t{(w + 15) / 16} * ((h + 15) / 16);
  const char *why = nullptr;
  if (c->num_ref_images < 1 || c->num_ref_images > H264_DECODER_MAX_COUNT)
    why = "num_ref_images";
  else if (c->max_images_outstanding < 1 || c->max_images_outstanding > H264_DECODER_MAX_COUNT)
    why = "max_images_outstanding";
  else if (w < 16 || h < 16 || w > H264_DECODER_MAX_WIDTH || h > H264_DECODER_MAX_HEIGHT ||
           mbs > H264_DECODER_MAX_MACROBLOCKS)
    why = "alloc_image_size";
  else if (c->alloc_frame_size_limit < 1 || c->alloc_frame_size_limit > H264_DECODER_MAX_MACROBLOCKS)
    why = "max_frame_size_in_macroblocks";
  else if (c->threading_method < 0 || c->threading_method > 3)
    why = "threading_method";
  if (!why) return ERROR_SUCCESS;
  QZ_ERROR(DEBUG_VIDEO, "H264 decoder refuses to initialise: %s out of range.", why);
  return ERROR_INVALID_ARGUMENT;
}
