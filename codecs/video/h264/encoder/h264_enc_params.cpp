#include "codecs/video/h264/encoder/h264_enc_params.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/qzc/debug/debug.h"
#include "codecs/video/h264/common/h264_levels.h"

namespace {

void set_qzv_defaults(h264_encoder_config_t *c) {
  c->quorvane_video = 1;
  c->level = 11;
  c->max_frame_size_in_macroblocks = 3600;
  c->max_macroblock_rate = 108000;
  c->rtcp_packet_loss_indication_capability = 1;
  c->non_interleaved_packets = 1;
  c->num_ref_frames = 7;
  c->stap_packetisation_allowed = 1;
  c->frame_check_sei = true;
}

// Decimal text parameters: settable before init unless `any_time`.
struct int_parameter {
  const char *name;
  int32_t h264_encoder_config_t::*member;
  bool any_time;
};

constexpr int_parameter kIntParameters[] = {
    {"qp", &h264_encoder_config_t::qp, false},
    {"lump_size", &h264_encoder_config_t::lump_size, false},
    {"motion_search", &h264_encoder_config_t::motion_search, false},
    {"me_qpel_refine", &h264_encoder_config_t::me_qpel_refine, false},
    {"lagrange", &h264_encoder_config_t::lagrange, false},
    {"rate_control", &h264_encoder_config_t::rate_control, true},
    {"rate_kbps", &h264_encoder_config_t::rate_kbps, true},
    {"pskip_threshold", &h264_encoder_config_t::pskip_threshold, false},
    {"coeff_threshold", &h264_encoder_config_t::coeff_threshold, false},
    {"lagrange_me", &h264_encoder_config_t::lagrange_me, false},
    {"pskip_test", &h264_encoder_config_t::pskip_test, false},
    {"intra_mode_decision", &h264_encoder_config_t::intra_mode_decision, false},
    {"intra_in_inter", &h264_encoder_config_t::intra_in_inter, false},
    {"intra_4x4", &h264_encoder_config_t::intra_4x4, false},
    {"intra_4x4_threshold", &h264_encoder_config_t::intra_4x4_threshold, false},
    {"slice_threads", &h264_encoder_config_t::slice_threads, false},
    {"motion_search_range", &h264_encoder_config_t::motion_search_range, false},
    {"num_ref_frames", &h264_encoder_config_t::num_ref_frames, false},
    {"quorvane_video", &h264_encoder_config_t::quorvane_video, false},
    {"num_wavefronts", &h264_encoder_config_t::num_wavefronts, false},
    {"block_tasks", &h264_encoder_config_t::block_tasks, false},
    {"block_task_priority", &h264_encoder_config_t::block_task_priority, false},
    {"asynchronous", &h264_encoder_config_t::asynchronous, false},
    {"temporal_noise_reduction", &h264_encoder_config_t::temporal_noise_reduction, false},
    {"max_frames_per_second", &h264_encoder_config_t::max_frames_per_second, false},
    {"fixed_quality", &h264_encoder_config_t::fixed_quality, false},
    {"stap_packetisation_allowed", &h264_encoder_config_t::stap_packetisation_allowed, false},
    {"disposable_p_frames", &h264_encoder_config_t::disposable_p_frames, false},
    {"level", &h264_encoder_config_t::level, false},
    {"non_interleaved_packets", &h264_encoder_config_t::non_interleaved_packets, false},
    {"max_frame_size_in_macroblocks", &h264_encoder_config_t::max_frame_size_in_macroblocks, false},
    {"max_macroblock_rate", &h264_encoder_config_t::max_macroblock_rate, false},
    {"rtcp_packet_loss_indication_capability", &h264_encoder_config_t::rtcp_packet_loss_indication_capability,
     false},
};

struct bool_parameter {
  const char *name;
  bool h264_encoder_config_t::*member;
};

constexpr bool_parameter kBoolParameters[] = {
    {"low_motion", &h264_encoder_config_t::low_motion},
    {"lync", &h264_encoder_config_t::lync},
    {"frame_check_sei", &h264_encoder_config_t::frame_check_sei},
};

constexpr const char *kPointerParameters[] = {"reconstructed_image_callback", "sad_image_callback",
                                              "qzv_time_function"};
constexpr const char *kIgnoredParameters[] = {"profile", "interleaved_packets", "max_decoded_picture_buffer_size"};

int32_t decimal(const char *text) { return static_cast<int32_t>(strtol(text ? text : "", nullptr, 10)); }

template <typename T, size_t N>
const T *find(const T (&table)[N], const char *name) {
  for (const T &entry : table)
    if (strcmp(entry.name, name) == 0) return &entry;
  return nullptr;
}

template <size_t N>
bool listed(const char *const (&names)[N], const char *name) {
  for (const char *n : names)
    if (strcmp(n, name) == 0) return true;
  return false;
}

uint32_t param_u32(const codec_param_t &p) {
  return p.type == CODEC_PARAM_BOOL ? p.value.boolean : p.value.u32;
}

uint32_t image_width(const codec_image_size_t &s) { return s.size >> 16; }
uint32_t image_height(const codec_image_size_t &s) { return s.size & 0xFFFF; }

}  // namespace

void h264_encoder_config_defaults(h264_encoder_config_t *config, uint32_t codec_id) {
  *config = h264_encoder_config_t{};
  qz_cpu_set_init(&config->cpus);
  config->level = 40;
  config->num_ref_frames = 1;
  config->qzv_fec_level = -1;
  config->motion_search = 4;
  config->me_qpel_refine = 2;
  config->rate_control = 2;
  config->coeff_threshold = 1;
  config->lagrange_me = 1;
  config->pskip_test = 1;
  config->intra_mode_decision = 1;
  config->intra_in_inter = 1;
  config->motion_search_range = 16;
  config->intra_4x4 = 1;
  config->intra_4x4_threshold = 2;
  config->max_frames_per_second = 30;
  if (codec_id == QZV_ENCODER_CODEC_ID) set_qzv_defaults(config);
}

error_code h264_encoder_config_set_parameter(h264_encoder_config_t *config, const char *name, const char *text,
                                             bool *request_intra) {
  if (!name) return ERROR_INVALID_ARGUMENT;
  QZ_INFO(DEBUG_VIDEO, "setting parameter '%s' to '%s'", name, text ? text : "");
  if (const int_parameter *p = find(kIntParameters, name)) {
    if (config->initialised && !p->any_time) return ERROR_INVALID_ARGUMENT;
    config->*(p->member) = decimal(text);
    return ERROR_SUCCESS;
  }
  if (const bool_parameter *p = find(kBoolParameters, name)) {
    if (config->initialised) return ERROR_INVALID_ARGUMENT;
    config->*(p->member) = decimal(text) != 0;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "block_task_group_id") == 0) {
    if (config->initialised) return ERROR_INVALID_ARGUMENT;
    config->block_task_group_id = strtoull(text ? text : "", nullptr, 10);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "num_threads") == 0) {
    QZ_ERROR(DEBUG_VIDEO, "set_parameter 'num_threads' deprecated; use video_encoder_set_cpus() instead.");
    return ERROR_NOT_SUPPORTED;
  }
  if (listed(kIgnoredParameters, name)) return ERROR_SUCCESS;
  if (strcmp(name, "request_intra_frame") == 0) {
    if (!config->initialised) return ERROR_INVALID_ARGUMENT;
    if (request_intra) *request_intra = true;
    return ERROR_SUCCESS;
  }
  if (listed(kPointerParameters, name))
    QZ_WARN(DEBUG_VIDEO, "Parameter '%s' is a pointer and is not taken as text.", name);
  return ERROR_INVALID_ARGUMENT;
}

error_code h264_encoder_config_set_parameter_pointer(h264_encoder_config_t *config, const char *name,
                                                     void *pointer) {
  if (!name || config->initialised) return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "reconstructed_image_callback") == 0)
    config->reconstructed_image_callback = reinterpret_cast<h264_encoder_image_callback_t>(pointer);
  else if (strcmp(name, "sad_image_callback") == 0)
    config->sad_image_callback = reinterpret_cast<h264_encoder_image_callback_t>(pointer);
  else if (strcmp(name, "qzv_time_function") == 0)
    config->qzv_time_function = reinterpret_cast<time_clock_function>(pointer);
  else
    return ERROR_INVALID_ARGUMENT;
  return ERROR_SUCCESS;
}

error_code h264_encoder_config_apply(h264_encoder_config_t *config, uint32_t codec_id, const codec_config_t *cc) {
  if (codec_id == QZV_ENCODER_CODEC_ID) set_qzv_defaults(config);
  config->image_size_count = 0;
  config->lync_peer_stream_count = 0;
  config->qzv_fec_level = -1;
  config->config_pending = true;
  error_code code = ERROR_SUCCESS;
  // Values fixed at init: a change is logged and reported, and still stored.
  auto checked = [&](int32_t *member, int32_t init_value, int32_t value, const char *what) {
    if (config->initialised && value != init_value) {
      QZ_WARN(DEBUG_VIDEO, "Changing %s at run time not supported: %d vs %d", what, init_value, value);
      code = ERROR_INVALID_ARGUMENT;
    }
    *member = value;
  };
  for (uint64_t i = 0; i < codec_config_used_count(cc); i++) {
    const codec_param_t &p = cc->params[i];
    const uint32_t v = param_u32(p);
    const int32_t value = static_cast<int32_t>(v);
    switch (p.id) {
      case CODEC_P_PAYLOAD_TYPE:
      case CODEC_P_VIDEO_RTCP_LYNC_VSR:
      case CODEC_P_H264_PROFILE:
      case CODEC_P_H264_SUPPORTS_INTERLEAVED_PKTS:
      case CODEC_P_H264_MAX_DECODED_PICTURE_BUFFER_SIZE:
        break;
      case CODEC_P_VIDEO_MAX_BITRATE:
        config->rate_kbps = static_cast<int32_t>(v / 1000);
        break;
      case CODEC_P_VIDEO_RTCP_PLI:
        checked(&config->rtcp_packet_loss_indication_capability, config->init_rtcp_packet_loss_indication_capability,
                static_cast<int32_t>(v & 0xFF), "rtcp_packet_loss_indication_capability");
        break;
      case CODEC_P_VIDEO_IMAGE_SIZE:
        if (config->image_size_count == H264_ENCODER_MAX_IMAGE_SIZES) {
          QZ_ERROR(DEBUG_VIDEO, "Failed to initialise encoder: too many image sizes in config.");
          code = ERROR_UNKNOWN;
        } else {
          config->image_sizes[config->image_size_count++] = p.value.image_size;
        }
        break;
      case CODEC_P_VIDEO_LOW_MOTION: {
        int32_t low_motion = config->low_motion;
        checked(&low_motion, config->init_low_motion, value != 0, "low_motion");
        config->low_motion = low_motion != 0;
        break;
      }
      case CODEC_P_VIDEO_ALLOC_IMAGE_SIZE:
        if (config->initialised && memcmp(&p.value.image_size, &config->init_alloc_image_size,
                                          sizeof(codec_image_size_t)) != 0) {
          QZ_WARN(DEBUG_VIDEO, "Changing alloc_image_size at run time not supported");
          code = ERROR_INVALID_ARGUMENT;
        } else {
          config->alloc_image_size = p.value.image_size;
        }
        break;
      case CODEC_P_H264_LEVEL:
        checked(&config->level, config->init_level, h241_level_to_h264_level(value), "level");
        break;
      case CODEC_P_H264_SUPPORTS_NON_INTERLEAVED_PKTS:
        checked(&config->non_interleaved_packets, config->init_non_interleaved_packets,
                static_cast<int32_t>(v & 0xFF), "non_interleaved_packets_allowed");
        break;
      case CODEC_P_H264_MAX_FRAME_SIZE_IN_MACROBLOCKS:
        checked(&config->max_frame_size_in_macroblocks, config->init_max_frame_size_in_macroblocks, value,
                "max_frame_size_in_macroblocks");
        break;
      case CODEC_P_H264_MAX_MACROBLOCK_RATE:
        checked(&config->max_macroblock_rate, config->init_max_macroblock_rate, value, "max_macroblock_rate");
        break;
      case CODEC_P_H264_LYNC_STREAM_PRIORITY_ID:
        config->lync_stream_priority_id = value;
        break;
      case CODEC_P_H264_LYNC_PEER_STREAM_PRIORITY_ID:
      case CODEC_P_H264_LYNC_PEER_STREAM:
        if (config->lync_peer_stream_count == H264_ENCODER_MAX_LYNC_PEERS) {
          QZ_ERROR(DEBUG_VIDEO, "Failed to initialise encoder: too many lync peer streams in config.");
          code = ERROR_UNKNOWN;
        } else if (p.id == CODEC_P_H264_LYNC_PEER_STREAM_PRIORITY_ID) {
          config->lync_peer_streams[config->lync_peer_stream_count].priority_id = value;
        } else {
          config->lync_peer_streams[config->lync_peer_stream_count++].size = p.value.image_size;
        }
        break;
      case CODEC_P_QZV_MAX_REFERENCE_FRAMES:
        checked(&config->num_ref_frames, config->init_num_ref_frames, value, "num_ref_frames");
        break;
      case CODEC_P_QZV_FEC_LEVEL:
        if (v == CODEC_P_QZV_FEC_LEVEL_AUTO || v <= 4) {
          config->qzv_fec_level = value;
        } else {
          QZ_ERROR(DEBUG_VIDEO, "Invalid QZV FEC level: %u", v);
          code = ERROR_UNKNOWN;
        }
        break;
      default:
        QZ_WARN(DEBUG_VIDEO, "Unknown or invalid parameter %d (value %d).", static_cast<int>(p.id), value);
        code = ERROR_INVALID_ARGUMENT;
        break;
    }
  }
  if (!config->initialised) {
    config->init_level = config->level;
    config->init_max_frame_size_in_macroblocks = config->max_frame_size_in_macroblocks;
    config->init_max_macroblock_rate = config->max_macroblock_rate;
    config->init_rtcp_packet_loss_indication_capability = config->rtcp_packet_loss_indication_capability;
    config->init_non_interleaved_packets = config->non_interleaved_packets;
    config->init_low_motion = config->low_motion;
    config->init_rate_kbps = config->rate_kbps;
    config->init_num_ref_frames = config->num_ref_frames;
    config->init_alloc_image_size = config->alloc_image_size;
  }
  if (code != ERROR_SUCCESS) QZ_ERROR(DEBUG_VIDEO, "Ignoring non-fatal error (%d).", static_cast<int>(code));
  return code;
}

namespace {

struct frame_size_row {
  int32_t max_fs, max_mbps, kbps, width, height, fps;
};

constexpr frame_size_row h264_encoder_frame_sizes[] = {
    {99, 2970, 0, 176, 144, 30},          {330, 9900, 192, 352, 240, 30},
    {396, 11880, 192, 352, 288, 30},      {576, 17280, 256, 512, 288, 30},
    {858, 25740, 384, 624, 352, 30},      {1056, 31680, 512, 704, 384, 30},
    {2304, 69120, 768, 1024, 576, 30},    {3600, 108000, 1152, 1280, 720, 30},
    {3600, 216000, 1728, 1280, 720, 60},  {8160, 244800, 2560, 1920, 1088, 30},
    {8160, 489600, 3840, 1920, 1088, 60}, {32400, 972000, 4096, 3840, 2160, 30},
};

h264_frame_size_t from_level(const h264_encoder_config_t *c, int32_t rate_kbps) {
  int32_t max_mbps = 0;
  int32_t max_fs = h264_frame_size_from_config(c->level, c->max_frame_size_in_macroblocks, c->max_macroblock_rate,
                                               0, &max_mbps);
  h264_frame_size_t out{176, 144, 30};
  for (int i = static_cast<int>(std::size(h264_encoder_frame_sizes)) - 1; i >= 0; i--) {
    const frame_size_row &row = h264_encoder_frame_sizes[i];
    if (max_fs < row.max_fs) continue;
    if (!c->low_motion && (max_mbps < row.max_mbps || (rate_kbps != 0 && rate_kbps < row.kbps))) continue;
    out = {row.width, row.height, row.fps};
    break;
  }
  if (c->low_motion)
    out.fps = max_mbps / ((out.width / 16) * (out.height / 16));
  else if (c->max_frames_per_second != 0 && out.fps > c->max_frames_per_second)
    out.fps = c->max_frames_per_second;
  return out;
}

h264_frame_size_t from_list(const h264_encoder_config_t *c, int32_t rate_kbps, int32_t in_w, int32_t in_h) {
  const int64_t aspect = in_h > 0 ? int64_t{in_w} * 1024 / in_h : 0;
  auto covers = [&](const codec_image_size_t &s) {
    return static_cast<int64_t>(image_width(s)) >= in_w && static_cast<int64_t>(image_height(s)) >= in_h;
  };
  auto matches = [&](const codec_image_size_t &s) {
    int64_t w = image_width(s), h = image_height(s);
    return h != 0 && (w * 1024 - 15360) / h < aspect && aspect < (w * 1024 + 15360) / h;
  };
  const codec_image_size_t *best = nullptr;
  for (int i = 0; i < c->image_size_count; i++) {
    const codec_image_size_t &e = c->image_sizes[i];
    if (rate_kbps != 0 && e.bit_rate > static_cast<uint64_t>(rate_kbps) * 1000) continue;
    if (!best) {
      best = &e;
      continue;
    }
    if (covers(*best) && !covers(e)) continue;
    bool take = e.bit_rate == best->bit_rate ? matches(e)
                : e.bit_rate > best->bit_rate ? matches(e) || !(!covers(e) && matches(*best))
                                              : false;
    if (take) best = &e;
  }
  if (!best) return {256, 144, 30};
  return {static_cast<int32_t>(image_width(*best)), static_cast<int32_t>(image_height(*best)),
          static_cast<int32_t>(best->frame_rate)};
}

// Cost bands by picture height.
int32_t band_cost(int32_t h, const int32_t (&limits)[5], const int32_t (&costs)[6]) {
  for (int i = 0; i < 5; i++)
    if (h <= limits[i]) return costs[i];
  return costs[5];
}

}  // namespace

h264_frame_size_t h264_encoder_choose_max_frame_size(const h264_encoder_config_t *config, int32_t rate_kbps,
                                                     int32_t input_width, int32_t input_height) {
  if (config->image_size_count == 0) return from_level(config, rate_kbps);
  return from_list(config, rate_kbps, input_width, input_height);
}

error_code h264_encoder_resources_required_internal(const h264_encoder_config_t *config, int kind, int mhz,
                                                    video_codec_resources_t *out) {
  h264_frame_size_t size;
  if (config->alloc_image_size.size != 0)
    size = {static_cast<int32_t>(image_width(config->alloc_image_size)),
            static_cast<int32_t>(image_height(config->alloc_image_size)),
            static_cast<int32_t>(config->alloc_image_size.frame_rate)};
  else
    size = h264_encoder_choose_max_frame_size(config, config->rate_kbps, 0, 0);
  const int32_t h = size.height;
  const bool fast = size.fps > 30;
  static constexpr int32_t kLowMotionLimits[5] = {432, 576, 576, 576, 576};
  static constexpr int32_t kLimits[5] = {288, 352, 432, 576, 720};
  int32_t cost, unit = 1;
  switch (kind) {
    case 1:
    case 2:
      if (config->low_motion)
        cost = band_cost(h, kLowMotionLimits, {1, 2, 3, 3, 3, 3});
      else if (fast && kind == 1)
        cost = band_cost(h, kLimits, {2, 3, 4, 6, 10, 15});
      else
        cost = band_cost(h, kLimits, {1, 2, 3, 5, 7, 11});
      break;
    case 3: {
      if (mhz <= 0) return ERROR_INVALID_ARGUMENT;
      int32_t base = config->low_motion ? band_cost(h, kLowMotionLimits, {10, 20, 30, 30, 30, 30})
                     : fast             ? band_cost(h, kLimits, {20, 30, 40, 60, 100, 150})
                                        : band_cost(h, kLimits, {10, 20, 30, 50, 70, 110});
      cost = static_cast<int32_t>(int64_t{3300} * base / mhz);
      unit = 100;
      break;
    }
    case 4:
      cost = 2;
      break;
    default:
      return ERROR_INVALID_ARGUMENT;
  }
  *out = video_codec_resources_t{};
  out->words[0] = static_cast<uint32_t>(cost);
  out->words[1] = static_cast<uint32_t>(unit);
  out->words[2] = IMAGE_FORMAT_I420;
  out->words[3] = static_cast<uint32_t>(size.width);
  out->words[4] = static_cast<uint32_t>(size.height);
  out->words[5] = static_cast<uint32_t>(size.fps);
  return ERROR_SUCCESS;
}

h264_frame_size_t h264_encoder_max_picture_size(const h264_encoder_config_t *config) {
  video_codec_resources_t r;
  h264_encoder_resources_required_internal(config, 1, 0, &r);
  h264_frame_size_t size{static_cast<int32_t>(r.words[3]), static_cast<int32_t>(r.words[4]),
                         static_cast<int32_t>(r.words[5])};
  // Wider pictures would overrun the conversion picture and the wavefront grids.
  if (size.width > H264_ENCODER_MAX_WIDTH) size.width = H264_ENCODER_MAX_WIDTH;
  if (size.height > H264_ENCODER_MAX_HEIGHT) size.height = H264_ENCODER_MAX_HEIGHT;
  return size;
}
