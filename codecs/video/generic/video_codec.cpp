// Registry and dispatch. Every dispatch runs the codec under the
// instance's log prefix and turns a missing slot into an error code.

#include "codecs/video/generic/video_codec.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"

// One descriptor table per codec id, all null until video_codec_register fills it in. A null
// member means that the codec does not offer the operation, so callers test it before the call.
video_codec_ops_t codec_list[VIDEO_CODEC_MAX];

namespace {

// Gives null only for an id outside the table; an id that nobody registered still gives a
// descriptor, with null members.
const video_codec_ops_t *slot_of(uint32_t id) {
  return id < VIDEO_CODEC_MAX ? &codec_list[id] : nullptr;
}

const char *printable_name(uint32_t id) {
  const char *name = video_codec_name_of_id(id);
  return name != nullptr ? name : "unknown codec";
}

// Keeps the instance's prefix in force for the lifetime of the object, on every way out of the
// function.
struct prefix_scope {
  // Remembers whether a prefix was pushed. The destructor relies on this alone and does not read
  // the codec, so pushes and pops stay paired even when a destroy slot has cleared the instance.
  bool pushed;
  explicit prefix_scope(const video_codec_t *codec) : pushed(codec->debug_prefix[0] != '\0') {
    if (pushed) debug_prefix_push(codec->debug_prefix);
  }
  ~prefix_scope() {
    if (pushed) debug_prefix_pop();
  }
  prefix_scope(const prefix_scope &) = delete;
  prefix_scope &operator=(const prefix_scope &) = delete;
};

// Calls the slot `member` of the instance's codec under its prefix.
template <typename Member, typename... Args>
error_code dispatch(video_codec_t *codec, Member video_codec_ops_t::*member, const char *slot_name,
                    Args... args) {
  // The table is found through the id stored in the instance, so a create function must have run
  // first.
  const video_codec_ops_t *ops = slot_of(codec->id);
  if (ops == nullptr || ops->*member == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "Codec %p (id %d) has null %s.", static_cast<void *>(codec),
             static_cast<int>(codec->id), slot_name);
    return ERROR_INVALID_ARGUMENT;
  }
  prefix_scope scope(codec);
  return (ops->*member)(codec, args...);
}

// Passes the slot both as a member pointer and as its name for the log. The comma before
// __VA_ARGS__ needs at least one argument, so slots that take only the codec call dispatch
// directly.
#define DISPATCH(codec, slot, ...) dispatch(codec, &video_codec_ops_t::slot, #slot, __VA_ARGS__)

template <typename Member>
error_code create(video_codec_t *codec, uint32_t id, const char *prefix, Member member,
                  const char *what) {
  // Id and prefix are stored before the checks: the create slot already sees them and its log
  // lines carry the prefix. They stay set when creation fails.
  codec->id = id;
  codec->debug_prefix[0] = '\0';
  if (prefix != nullptr) {
    // strncpy writes no terminator when the text fills the limit, so the last byte is set by hand
    // and a longer prefix is cut.
    strncpy(codec->debug_prefix, prefix, VIDEO_CODEC_PREFIX_SIZE - 1);
    codec->debug_prefix[VIDEO_CODEC_PREFIX_SIZE - 1] = '\0';
  }
  const video_codec_ops_t *ops = slot_of(id);
  if (ops == nullptr || id == VIDEO_CODEC_NONE) return ERROR_INVALID_ARGUMENT;
  // A valid id without this half, such as a decode-only codec asked to encode, gives a different
  // code from a bad id.
  if (ops->*member == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "%s does not implement %s.", printable_name(id), what);
    return ERROR_NOT_SUPPORTED;
  }
  prefix_scope scope(codec);
  // The slot gets the id too, so one function can serve several codecs.
  return (ops->*member)(codec, id);
}

}  // namespace

error_code video_codec_register(uint32_t id, const video_codec_ops_t *descriptor) {
  if (id == VIDEO_CODEC_NONE || id >= VIDEO_CODEC_MAX || descriptor == nullptr)
    return ERROR_INVALID_ARGUMENT;
  // Slots are merged member by member: the first registration of each wins.
  constexpr size_t kMembers = sizeof(video_codec_ops_t) / sizeof(void *);
  // Merging treats the struct as an array of pointers, so each member must be pointer-sized with
  // null meaning unset. This check catches a size that is not a whole number of pointers, but not
  // two smaller members that share one word.
  static_assert(sizeof(video_codec_ops_t) == kMembers * sizeof(void *));
  void *slots[kMembers];
  void *given[kMembers];
  memcpy(slots, &codec_list[id], sizeof(slots));
  memcpy(given, descriptor, sizeof(given));
  // An encoder and a decoder can register separately under one id: if the first gives name and
  // encoder_create and the second name and decoder_create, the slot ends up with both create
  // functions and the first name. Taking nothing from the descriptor is still a success.
  for (size_t i = 0; i < kMembers; i++)
    if (slots[i] == nullptr) slots[i] = given[i];
  memcpy(&codec_list[id], slots, sizeof(slots));
  return ERROR_SUCCESS;
}

uint32_t video_codec_id_by_name(const char *name) {
  if (name == nullptr) return VIDEO_CODEC_NONE;
  // The comparison is case-sensitive; when two ids share a name the lowest wins.
  for (uint32_t id = 0; id < VIDEO_CODEC_MAX; id++)
    if (codec_list[id].name != nullptr && strcmp(codec_list[id].name, name) == 0) return id;
  return VIDEO_CODEC_NONE;
}

const char *video_codec_name_of_id(uint32_t id) {
  return id < VIDEO_CODEC_MAX ? codec_list[id].name : nullptr;
}

void video_codec_print_registered(int level) {
  if (level > DEBUG_LEVEL_TRACE || !debug_is_enabled(nullptr, DEBUG_VIDEO, level)) return;
  int count = 0;
  for (const auto &ops : codec_list) count += ops.name != nullptr;
  QZ_LOG(DEBUG_VIDEO, level, "List of %d registered codecs:", count);
  for (const auto &ops : codec_list) {
    if (ops.name == nullptr) continue;
    QZ_LOG(DEBUG_VIDEO, level, "%14s (%25s) %3s %3s %3s", ops.name,
           ops.nice_name != nullptr ? ops.nice_name : "", ops.encoder_create ? "ENC" : "",
           ops.decoder_create ? "DEC" : "", ops.rtp_to_lumps ? "RTP" : "");
  }
}

// Converts clock ticks to the 90 kHz RTP video clock, which makes 9/100 of a step per microsecond.
// At 27 ticks per microsecond, 27000000 ticks become 270000, then 2430000, then 90000. Dividing by
// 100 first keeps the product small but drops the last two digits of ticks, and the cast wraps
// modulo 2^32.
uint32_t video_rtp_timestamp(int64_t ticks) {
  return static_cast<uint32_t>(ticks / 100 * 9 / time_internal_clock_mhz);
}

error_code video_decoder_create(video_codec_t *codec, uint32_t id) {
  // With a null prefix the instance keeps an empty one, and prefix_scope then pushes nothing.
  return create(codec, id, nullptr, &video_codec_ops_t::decoder_create, "decode");
}
error_code video_encoder_create(video_codec_t *codec, uint32_t id) {
  return create(codec, id, nullptr, &video_codec_ops_t::encoder_create, "encode");
}
error_code video_decoder_create_with_debug_prefix(video_codec_t *codec, uint32_t id,
                                                  const char *prefix) {
  return create(codec, id, prefix, &video_codec_ops_t::decoder_create, "decode");
}
error_code video_encoder_create_with_debug_prefix(video_codec_t *codec, uint32_t id,
                                                  const char *prefix) {
  return create(codec, id, prefix, &video_codec_ops_t::encoder_create, "encode");
}

// Like the other wrappers below that use dispatch, this returns the slot's own result, or
// ERROR_INVALID_ARGUMENT when the codec has none.
error_code video_decoder_set_parameter(video_codec_t *codec, const char *name, const char *value) {
  return DISPATCH(codec, decoder_set_parameter, name, value);
}
error_code video_decoder_get_parameter(video_codec_t *codec, const char *name, char *out,
                                       size_t size) {
  return DISPATCH(codec, decoder_get_parameter, name, out, size);
}
error_code video_decoder_set_parameter_pointer(video_codec_t *codec, const char *name,
                                               void *pointer) {
  return DISPATCH(codec, decoder_set_parameter_pointer, name, pointer);
}
error_code video_decoder_set_cpus(video_codec_t *codec, qz_cpu_set *cpus) {
  return DISPATCH(codec, decoder_set_cpus, cpus);
}
error_code video_decoder_set_block_tasks(video_codec_t *codec, block_task_pool *pool,
                                         int priority) {
  return DISPATCH(codec, decoder_set_block_tasks, pool, priority);
}
error_code video_decoder_configure(video_codec_t *codec, const codec_config_t *config) {
  return DISPATCH(codec, decoder_configure, config);
}
error_code video_decoder_init(video_codec_t *codec) {
  return dispatch(codec, &video_codec_ops_t::decoder_init, "decoder_init");
}
// Stream, callbacks and user pointer go to the codec unchanged; nothing of them is kept at this
// level.
error_code video_decoder_attach_stream(video_codec_t *codec, lump_stream_t *stream,
                                       video_decoded_image_callback image_callback,
                                       video_feedback_callback feedback_callback, void *user) {
  return DISPATCH(codec, decoder_attach_stream, stream, image_callback, feedback_callback, user);
}
error_code video_decoder_next(video_codec_t *codec, uint64_t last_lump) {
  return DISPATCH(codec, decoder_next, last_lump);
}
error_code video_decoder_destroy(video_codec_t *codec) {
  return dispatch(codec, &video_codec_ops_t::decoder_destroy, "decoder_destroy");
}
error_code video_encoder_set_parameter(video_codec_t *codec, const char *name, const char *value) {
  return DISPATCH(codec, encoder_set_parameter, name, value);
}
error_code video_encoder_get_parameter(video_codec_t *codec, const char *name, char *out,
                                       size_t size) {
  return DISPATCH(codec, encoder_get_parameter, name, out, size);
}
error_code video_encoder_set_parameter_pointer(video_codec_t *codec, const char *name,
                                               void *pointer) {
  return DISPATCH(codec, encoder_set_parameter_pointer, name, pointer);
}
error_code video_encoder_set_cpus(video_codec_t *codec, qz_cpu_set *cpus) {
  return DISPATCH(codec, encoder_set_cpus, cpus);
}
error_code video_encoder_set_block_tasks(video_codec_t *codec, block_task_pool *pool,
                                         int priority) {
  return DISPATCH(codec, encoder_set_block_tasks, pool, priority);
}
error_code video_encoder_configure(video_codec_t *codec, const codec_config_t *config) {
  return DISPATCH(codec, encoder_configure, config);
}
error_code video_encoder_init(video_codec_t *codec) {
  return dispatch(codec, &video_codec_ops_t::encoder_init, "encoder_init");
}
error_code video_encoder_attach_stream(video_codec_t *codec, lump_stream_t *stream,
                                       video_lump_ready_callback callback, void *user) {
  return DISPATCH(codec, encoder_attach_stream, stream, callback, user);
}
error_code video_encoder_attach_frame(video_codec_t *codec, image_t *picture, int64_t timestamp) {
  return DISPATCH(codec, encoder_attach_frame, picture, timestamp);
}
// There is no result to return here, so the checks of dispatch are repeated by hand; a missing
// slot shows in the log alone.
void video_encoder_next(video_codec_t *codec, int lines_ready) {
  const video_codec_ops_t *ops = slot_of(codec->id);
  if (ops == nullptr || ops->encoder_next == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "Codec %p (id %d) has null encoder_next.", static_cast<void *>(codec),
             static_cast<int>(codec->id));
    return;
  }
  prefix_scope scope(codec);
  ops->encoder_next(codec, lines_ready);
}
error_code video_encoder_rtcp_received(video_codec_t *codec, const uint8_t *rtcp, size_t length) {
  return DISPATCH(codec, encoder_rtcp_received, rtcp, length);
}
error_code video_encoder_destroy(video_codec_t *codec) {
  return dispatch(codec, &video_codec_ops_t::encoder_destroy, "encoder_destroy");
}

error_code rtp_to_lumps(video_codec_t *codec, lump_stream_t *stream, const rtp_packet_t *packet,
                        uint64_t *lump_index) {
  const video_codec_ops_t *ops = slot_of(codec->id);
  if (ops == nullptr || ops->rtp_to_lumps == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "Decoder %p (id %d) does not have depacketisation rule",
             static_cast<void *>(codec), static_cast<int>(codec->id));
    // Unlike dispatch, a missing rule gives ERROR_NOT_SUPPORTED, so a caller can tell it from a
    // missing slot elsewhere.
    return ERROR_NOT_SUPPORTED;
  }
  prefix_scope scope(codec);
  return ops->rtp_to_lumps(codec, stream, packet, lump_index);
}

error_code lumps_to_rtp(video_codec_t *codec, lump_stream_t *stream, uint64_t first,
                        uint64_t last, rtp_packet_t *packet, rtp_lump_info_t *info) {
  // Cleared before the lookup, so the caller finds defined values even when the codec has no rule.
  info->more = info->produced = info->finished = false;
  info->first_of_picture = info->key_picture = false;
  info->timestamp = 0;
  const video_codec_ops_t *ops = slot_of(codec->id);
  if (ops == nullptr || ops->lumps_to_rtp == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "Encoder %p (id %d) does not have packetisation rule.",
             static_cast<void *>(codec), static_cast<int>(codec->id));
    return ERROR_NOT_SUPPORTED;
  }
  prefix_scope scope(codec);
  return ops->lumps_to_rtp(codec, stream, first, last, packet, info);
}

error_code video_decoder_resources_required(uint32_t id, int platform, int mhz,
                                            const codec_config_t *config,
                                            video_codec_resources_t *out) {
  const video_codec_ops_t *ops = slot_of(id);
  // The query works from an id without an instance, so there is no prefix to push. Only an id
  // outside the table fails here; an unregistered one within it gets ERROR_NOT_SUPPORTED below.
  if (ops == nullptr) return ERROR_INVALID_ARGUMENT;
  if (ops->decoder_resources_required == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "%s does not implement resources required", printable_name(id));
    return ERROR_NOT_SUPPORTED;
  }
  return ops->decoder_resources_required(id, platform, mhz, config, out);
}

// Takes the same steps as the decoder query; out is left untouched on both error returns.
error_code video_encoder_resources_required(uint32_t id, int platform, int mhz,
                                            const codec_config_t *config,
                                            video_codec_resources_t *out) {
  const video_codec_ops_t *ops = slot_of(id);
  if (ops == nullptr) return ERROR_INVALID_ARGUMENT;
  if (ops->encoder_resources_required == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "%s does not implement resources required.", printable_name(id));
    return ERROR_NOT_SUPPORTED;
  }
  return ops->encoder_resources_required(id, platform, mhz, config, out);
}
