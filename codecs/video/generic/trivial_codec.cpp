// The trivial codec. The receiving side checks every packet before it
// places bytes: peers are not trusted to describe their pictures honestly.

#include "codecs/video/generic/trivial_codec.h"

#include <cstring>

#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/time/qz_time.h"

namespace {

// In-memory form of the 16-byte header that precedes the picture bytes. It is in host byte order
// and its layout is up to the compiler, so write_header and read_header move it field by field
// instead of copying the struct.
struct trivial_header_t {
  uint16_t width;
  uint16_t height;
  uint8_t format;
  uint32_t offset;
  uint32_t total;
};

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t get_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Wire layout, big endian: width in bytes 0-1, height in 2-3, format in 4, zeros in 5-7, offset in
// 8-11, total in 12-15. The caller provides 16 writable bytes.
void write_header(uint8_t *out, const trivial_header_t &h) {
  put_be16(out, h.width);
  put_be16(out + 2, h.height);
  out[4] = h.format;
  out[5] = out[6] = out[7] = 0;
  put_be32(out + 8, h.offset);
  put_be32(out + 12, h.total);
}

// Checks nothing itself: the caller makes sure 16 bytes are readable and passes the result to
// picture_header_valid before using it. Bytes 5-7 are ignored.
trivial_header_t read_header(const uint8_t *in) {
  trivial_header_t h;
  h.width = static_cast<uint16_t>((in[0] << 8) | in[1]);
  h.height = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.format = in[4];
  h.offset = get_be32(in + 8);
  h.total = get_be32(in + 12);
  return h;
}

// A picture description this codec can carry and a pool picture can hold.
bool picture_header_valid(const trivial_header_t &h, uint32_t max_lump_size) {
  if (h.format != IMAGE_FORMAT_I420) return false;
  // Odd sizes are refused because the chroma planes are half as wide and half as high. The limits
  // also keep the size arithmetic well inside 32 bits: 1920x1088 gives 3133440 bytes.
  if (h.width < 2 || h.width > TRIVIAL_MAX_WIDTH || (h.width & 1)) return false;
  if (h.height < 2 || h.height > TRIVIAL_MAX_HEIGHT || (h.height & 1)) return false;
  // The total must follow from the dimensions: 16x16 needs 256 + 2 * 64 = 384. Later code can then
  // use total as the bound for its copies.
  if (h.total != trivial_picture_bytes(h.width, h.height)) return false;
  // A received lump stores the header ahead of the picture, so both must fit. The sum is taken in
  // 64 bits so that it cannot wrap.
  return uint64_t{h.total} + TRIVIAL_HEADER_SIZE <= max_lump_size;
}

// Offset is left out because it differs between the packets of one picture.
bool same_picture(const trivial_header_t &a, const trivial_header_t &b) {
  return a.width == b.width && a.height == b.height && a.format == b.format && a.total == b.total;
}

struct encoder_state {
  // Holds a reference from encoder_attach_frame until encoder_next consumes the picture; null when
  // none is waiting.
  image_t *picture;
  int64_t timestamp;
  lump_stream_t *stream;
  video_lump_ready_callback callback;
  void *user;
  // Header of the latest encoded picture. Its offset doubles as the packetiser's position, so the
  // packets of one lump have to be drained before the next picture is encoded.
  trivial_header_t last;
  debug_ratelimit drop_log;
};

struct decoder_state {
  image_pool_t pool;
  void *memory;
  lump_stream_t *stream;
  video_decoded_image_callback callback;
  void *user;
  // Highest lump index decoder_next has gone through, whether the lump gave a picture or was
  // dropped.
  uint64_t last_decoded;
  // Set while a lump is open for packets. The fill_ fields below mean something only during that
  // time.
  bool filling;
  uint64_t fill_index;
  uint32_t fill_rtp_timestamp;
  trivial_header_t fill_header;
  uint64_t dropped_packets;
  uint64_t dropped_pictures;
  debug_ratelimit drop_log;
};

// These casts are unchecked. What priv points to depends on which create function ran, so encoder
// entry points must use enc and decoder entry points dec.
encoder_state *enc(video_codec_t *codec) { return static_cast<encoder_state *>(codec->priv); }
decoder_state *dec(video_codec_t *codec) { return static_cast<decoder_state *>(codec->priv); }

// Works for both state types because each has a drop_log. On failure codec->priv is left as it
// was.
template <typename State>
error_code create_state(video_codec_t *codec, uint32_t id) {
  if (id != VIDEO_CODEC_TRIVIAL) return ERROR_INVALID_ARGUMENT;
  auto *state = static_cast<State *>(small_alloc(sizeof(State)));
  if (state == nullptr) return ERROR_OUT_OF_MEMORY;
  // Zeroing takes the place of constructors, which do not run here: pointers start null, counters
  // at 0 and filling false. A member that needs a constructor would not get one.
  memset(static_cast<void *>(state), 0, sizeof(State));
  debug_ratelimit_init(&state->drop_log, qz_dur_from_ms(1000));
  codec->priv = state;
  return ERROR_SUCCESS;
}

error_code encoder_create(video_codec_t *codec, uint32_t id) {
  return create_state<encoder_state>(codec, id);
}
error_code decoder_create(video_codec_t *codec, uint32_t id) {
  return create_state<decoder_state>(codec, id);
}

error_code encoder_attach_stream(video_codec_t *codec, lump_stream_t *stream,
                                 video_lump_ready_callback callback, void *user) {
  encoder_state *s = enc(codec);
  s->stream = stream;
  s->callback = callback;
  s->user = user;
  return ERROR_SUCCESS;
}

error_code encoder_attach_frame(video_codec_t *codec, image_t *picture, int64_t timestamp) {
  // The encoder takes its own reference, so the caller may drop its one as soon as this returns.
  image_pool_inc_ref(picture);
  enc(codec)->picture = picture;
  enc(codec)->timestamp = timestamp;
  return ERROR_SUCCESS;
}

// Turns the attached picture into one packed lump, Y then the two chroma planes. Nothing happens
// until lines covers the full height; the picture then stays attached for a later call.
void encoder_next(video_codec_t *codec, int lines) {
  encoder_state *s = enc(codec);
  image_t *im = s->picture;
  if (im == nullptr || lines < im->height) return;
  // Detached before any exit below, so a refused or dropped picture is released once and not tried
  // again.
  s->picture = nullptr;
  if (im->format != IMAGE_FORMAT_I420) {
    QZ_ERROR(DEBUG_VIDEO, "invalid format %d", static_cast<int>(im->format));
    image_pool_dec_ref(im);
    return;
  }
  const uint32_t w = static_cast<uint32_t>(im->width), h = static_cast<uint32_t>(im->height);
  const uint32_t total = trivial_picture_bytes(w, h);
  // A slow consumer or an oversized picture costs this picture, not the process.
  if (total > s->stream->max_lump_size || !stream_has_lump_space(s->stream)) {
    QZ_LOG_RATELIMIT(&s->drop_log, DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
                     "Dropping %ux%u picture: no room in the lump stream", w, h);
    image_pool_dec_ref(im);
    return;
  }
  // Taken only after the space check above, since from here on the lump has to be filled.
  uint64_t index = lump_next(s->stream);
  lump_t *lump = stream_lump(s->stream, index);
  lump->timestamp = s->timestamp;
  uint8_t *out = lump->data;
  image_copy_plane(out, im->plane[0], static_cast<int>(w), static_cast<int>(h), static_cast<int>(w),
                   im->pitch[0]);
  out += w * h;
  for (int p = 1; p <= 2; p++) {
    image_copy_plane(out, im->plane[p], static_cast<int>(w / 2), static_cast<int>(h / 2),
                     static_cast<int>(w / 2), im->pitch[p]);
    out += (w / 2) * (h / 2);
  }
  lump->start_bit = 0;
  // A sent lump holds the bare picture, whereas a received one starts with the 16-byte header. The
  // two layouts are not interchangeable.
  lump->end_bit = total * 8;
  // Set before the callback runs, so the callback can already ask for packets. Offset 0 starts
  // them at the beginning of the picture.
  s->last = {static_cast<uint16_t>(w), static_cast<uint16_t>(h), IMAGE_FORMAT_I420, 0, total};
  if (s->callback != nullptr) s->callback(s->stream, index, s->user);
  image_pool_dec_ref(im);
}

// Builds one packet per call from lump first, continuing at s->last.offset. On entry
// packet->length is the buffer's capacity, on return the bytes used. The caller repeats with the
// same lump while info->more is set and advances info->seq itself.
error_code trivial_lumps_to_rtp(video_codec_t *codec, lump_stream_t *stream, uint64_t first, uint64_t,
                        rtp_packet_t *packet, rtp_lump_info_t *info) {
  encoder_state *s = enc(codec);
  const uint32_t header_bytes = RTP_FIXED_HEADER_SIZE + TRIVIAL_HEADER_SIZE;
  // The two headers take 12 + 16 = 28 bytes. Refusing 27 or less keeps the subtraction for room
  // from going below zero.
  if (packet->length <= 27) {
    QZ_ERROR(DEBUG_VIDEO, "Packet size %d too small to RTP lump", static_cast<int>(packet->length));
    return ERROR_OUT_OF_MEMORY;
  }
  const lump_t *lump = stream_lump(stream, first);
  const uint32_t length = lump_byte_length(lump) - lump->start_bit / 8;
  // Clamped at 0, because an unsigned difference would wrap to a huge count if the offset were
  // past the end.
  const uint32_t left = length > s->last.offset ? length - s->last.offset : 0;
  const uint32_t room = static_cast<uint32_t>(packet->length) - header_bytes;
  // With a capacity of 1308, room is 1280. A 640x480 picture of 460800 bytes then takes 360
  // packets, the last one starting at offset 459520.
  const uint32_t bytes = room < left ? room : left;
  const bool last_packet = s->last.offset + bytes >= length;

  rtp_header_t rtp{};
  rtp.marker = last_packet ? 1 : 0;
  rtp.payload_type = info->payload_type;
  rtp.sequence_number = info->seq;
  rtp.timestamp = video_rtp_timestamp(lump->timestamp);
  rtp.ssrc = info->ssrc;
  // Goes in as the capacity and comes back as the header length, which places the codec header
  // behind it.
  size_t size = static_cast<size_t>(packet->length);
  error_code rc = rtp_header_write(&rtp, packet->data, &size);
  if (rc != ERROR_SUCCESS) return rc;
  write_header(packet->data + size, s->last);
  memcpy(packet->data + size + TRIVIAL_HEADER_SIZE, lump->data + lump->start_bit / 8 + s->last.offset,
         bytes);
  // Read before the offset moves on; afterwards it would no longer be 0.
  const bool first_packet = s->last.offset == 0;
  s->last.offset += bytes;
  packet->length = static_cast<int32_t>(size + TRIVIAL_HEADER_SIZE + bytes);
  packet->time = 0;
  QZ_DEBUG(DEBUG_VIDEO, "lump trivially encoded in packet offset %d", static_cast<int>(s->last.offset));

  info->produced = true;
  info->more = !last_packet;
  if (last_packet) {
    info->finished = true;
    info->finished_index = first;
    // Rewinds, so asking for this lump again sends it from the start.
    s->last.offset = 0;
  }
  // Pictures do not depend on one another, so each first packet is also the start of a key
  // picture.
  info->first_of_picture = info->key_picture = first_packet;
  info->timestamp = lump->timestamp;
  return ERROR_SUCCESS;
}

error_code encoder_destroy(video_codec_t *codec) {
  small_free(codec->priv);
  codec->priv = nullptr;
  return ERROR_SUCCESS;
}

error_code decoder_init(video_codec_t *codec) {
  decoder_state *s = dec(codec);
  image_pool_init(&s->pool);
  s->memory = huge_alloc(1);
  if (s->memory == nullptr) return ERROR_OUT_OF_MEMORY;
  // The pool's pictures are laid out for the largest size accepted; decode_lump narrows width and
  // height per picture. The byte count is that of the one 16 MB page allocated above.
  image_pool_setup_pics_for_h264(&s->pool, static_cast<uint8_t *>(s->memory), size_t{1} << 24,
                                 TRIVIAL_MAX_WIDTH, TRIVIAL_MAX_HEIGHT);
  return ERROR_SUCCESS;
}

error_code decoder_attach_stream(video_codec_t *codec, lump_stream_t *stream,
                                 video_decoded_image_callback callback, video_feedback_callback,
                                 void *user) {
  decoder_state *s = dec(codec);
  s->stream = stream;
  s->callback = callback;
  s->user = user;
  // Decoding starts with the first lump after the stream's current start.
  s->last_decoded = stream->lump_start;
  // A picture half filled belongs to the stream before: its lump index
  // means nothing in this one.
  s->filling = false;
  return ERROR_SUCCESS;
}

// Counts each refusal, while the log line is limited by drop_log. Callers still return
// ERROR_SUCCESS, so a bad packet does not stop the receiver.
void drop_packet(decoder_state *s, const char *why) {
  s->dropped_packets++;
  QZ_LOG_RATELIMIT(&s->drop_log, DEBUG_VIDEO, DEBUG_LEVEL_WARNING, "Dropping trivial packet: %s",
                   why);
}

// Copies one packet into the lump of its picture. out_index stays at lump_start until a picture is
// finished, and then names its lump, so it can be passed on to decoder_next after every packet.
error_code trivial_rtp_to_lumps(video_codec_t *codec, lump_stream_t *stream, const rtp_packet_t *packet,
                             uint64_t *out_index) {
  decoder_state *s = dec(codec);
  *out_index = stream->lump_start;
  // Tested first because a negative length would become a huge size_t below.
  if (packet->length < 0) return ERROR_SUCCESS;
  rtp_header_t rtp;
  // Goes in as the bytes available and comes back as the real header length, which is more than 12
  // when CSRCs or an extension are present.
  size_t header_length = static_cast<size_t>(packet->length);
  if (rtp_header_read(&rtp, packet->data, &header_length) != ERROR_SUCCESS ||
      static_cast<size_t>(packet->length) < header_length + TRIVIAL_HEADER_SIZE) {
    drop_packet(s, "too short");
    return ERROR_SUCCESS;
  }
  const uint8_t *payload = packet->data + header_length;
  const trivial_header_t h = read_header(payload);
  const uint32_t data_length = static_cast<uint32_t>(static_cast<size_t>(packet->length) - header_length - TRIVIAL_HEADER_SIZE);
  if (!picture_header_valid(h, stream->max_lump_size)) {
    drop_packet(s, "bad picture description");
    return ERROR_SUCCESS;
  }
  // Added in 64 bits: in 32 bits an offset of 0xFFFFFFF0 plus 32 bytes would wrap to 16 and pass.
  if (uint64_t{h.offset} + data_length > h.total) {
    drop_packet(s, "data outside the picture");
    return ERROR_SUCCESS;
  }
  // The open lump was sized for the first description. If 16x16 (384 bytes) could turn into 32x16
  // (768 bytes), an offset valid for the second would lie past the end of the first.
  if (s->filling && rtp.timestamp == s->fill_rtp_timestamp && !same_picture(h, s->fill_header)) {
    drop_packet(s, "picture description changed");
    return ERROR_SUCCESS;
  }
  // A new timestamp opens a new lump even if the old picture is incomplete. The old lump keeps its
  // zeros and is decoded when decoder_next passes its index.
  if (!s->filling || rtp.timestamp != s->fill_rtp_timestamp) {
    if (!stream_has_lump_space(stream)) {
      drop_packet(s, "no room in the lump stream");
      return ERROR_SUCCESS;
    }
    s->fill_index = lump_next(stream);
    lump_t *lump = stream_lump(stream, s->fill_index);
    // Nine ticks of the 90 kHz RTP clock are 100 microseconds, so 90000 ticks give 1000000 before
    // scaling to the internal clock. The widening comes first because the product can exceed 32
    // bits.
    lump->timestamp = static_cast<int64_t>(rtp.timestamp) * 100 / 9 * time_internal_clock_mhz;
    lump->start_bit = 0;
    lump->end_bit = (h.total + TRIVIAL_HEADER_SIZE) * 8;
    lump->flags = LUMP_FLAG_FIRST | LUMP_FLAG_LAST | LUMP_FLAG_KEY;
    // The first sequence number goes above the low 16 bits, the most recently arrived one into
    // them. Later packets replace just the low part.
    lump->rtp_seq_range = (uint64_t{rtp.sequence_number} << 16) | rtp.sequence_number;
    memcpy(lump->data, payload, TRIVIAL_HEADER_SIZE);
    // Bytes whose packets do not arrive stay zero instead of showing what the memory held before.
    memset(lump->data + TRIVIAL_HEADER_SIZE, 0, h.total);
    s->filling = true;
    s->fill_rtp_timestamp = rtp.timestamp;
    s->fill_header = h;
  }
  lump_t *lump = stream_lump(stream, s->fill_index);
  memcpy(lump->data + TRIVIAL_HEADER_SIZE + h.offset, payload + TRIVIAL_HEADER_SIZE, data_length);
  lump->rtp_seq_range = (lump->rtp_seq_range & ~uint64_t{0xFFFF}) | rtp.sequence_number;
  // Reaching the end of the picture finishes it; received bytes are not counted. Packets may come
  // in any order as long as the tail comes last, and one arriving after it opens another lump.
  if (h.offset + data_length >= h.total) {
    *out_index = s->fill_index;
    s->filling = false;
  }
  return ERROR_SUCCESS;
}

// Unpacks one received lump into a pool picture and hands it to the callback. Failures are counted
// in dropped_pictures and not reported to the caller.
void decode_lump(decoder_state *s, const lump_t *lump) {
  const trivial_header_t h = read_header(lump->data);
  // The lump was checked when it was opened; check again before writing a
  // pool picture from it.
  if (!picture_header_valid(h, s->stream->max_lump_size) ||
      lump_byte_length(lump) < h.total + TRIVIAL_HEADER_SIZE) {
    s->dropped_pictures++;
    return;
  }
  image_t *im = image_pool_alloc(&s->pool);
  if (im == nullptr) {
    s->dropped_pictures++;
    QZ_LOG_RATELIMIT(&s->drop_log, DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
                     "Dropping decoded picture: no free picture");
    return;
  }
  im->width = h.width;
  im->height = h.height;
  const uint8_t *in = lump->data + TRIVIAL_HEADER_SIZE;
  // Rows in the lump are packed, so their pitch is the plane width, while the pool picture has its
  // own pitch.
  image_copy_plane(im->plane[0], in, h.width, h.height, im->pitch[0], h.width);
  in += uint32_t{h.width} * h.height;
  if (h.height > 1) {
    for (int p = 1; p <= 2; p++) {
      image_copy_plane(im->plane[p], in, h.width / 2, h.height / 2, im->pitch[p], h.width / 2);
      in += uint32_t{h.width / 2u} * (h.height / 2u);
    }
  }
  if (s->callback != nullptr) s->callback(im, lump->timestamp, s->user);
  // Gives up the decoder's reference. A callback that keeps the picture longer needs to take its
  // own.
  image_pool_dec_ref(im);
}

// Decodes every lump after last_decoded up to and including n. An n that is not newer decodes
// nothing, and last_decoded does not move back.
error_code decoder_next(video_codec_t *codec, uint64_t n) {
  decoder_state *s = dec(codec);
  for (uint64_t i = s->last_decoded + 1; i <= n; i++) decode_lump(s, stream_lump(s->stream, i));
  if (n > s->last_decoded) s->last_decoded = n;
  stream_release_lumps(s->stream, s->last_decoded);
  return ERROR_SUCCESS;
}

error_code decoder_destroy(video_codec_t *codec) {
  decoder_state *s = dec(codec);
  if (s->memory != nullptr) {
    // Users may still hold pictures that lie in this page, so it is freed only once they are all
    // returned.
    image_pool_wait_for_outstanding(&s->pool);
    image_pool_deinit(&s->pool);
    huge_free(s->memory, 1);
  }
  small_free(s);
  codec->priv = nullptr;
  return ERROR_SUCCESS;
}

// Words not listed stay zero. The list must not be longer than out->words, as the loop does not
// check. A null out is accepted and ignored.
error_code resources(video_codec_resources_t *out, std::initializer_list<uint32_t> words) {
  if (out == nullptr) return ERROR_SUCCESS;
  memset(out, 0, sizeof(*out));
  size_t i = 0;
  for (uint32_t w : words) out->words[i++] = w;
  return ERROR_SUCCESS;
}

error_code encoder_resources(uint32_t, int, int, const codec_config_t *, video_codec_resources_t *out) {
  return resources(out, {1, 1, 1, 67, 0, 0});
}
error_code decoder_resources(uint32_t, int, int, const codec_config_t *, video_codec_resources_t *out) {
  return resources(out, {1, 1, 1, 259});
}

error_code no_op(video_codec_t *) { return ERROR_SUCCESS; }
error_code no_op_parameter(video_codec_t *, const char *, const char *) { return ERROR_SUCCESS; }
// Reports success without writing to the caller's buffer.
error_code no_op_get(video_codec_t *, const char *, char *, size_t) { return ERROR_SUCCESS; }
error_code no_op_cpus(video_codec_t *, qz_cpu_set *) { return ERROR_SUCCESS; }
error_code no_op_tasks(video_codec_t *, block_task_pool *, int) { return ERROR_SUCCESS; }
error_code no_op_configure(video_codec_t *, const codec_config_t *) { return ERROR_SUCCESS; }
error_code no_op_rtcp(video_codec_t *, const uint8_t *, size_t) { return ERROR_SUCCESS; }

}  // namespace

// Valid for a decoder between create and destroy: the cast is unchecked, and destroy sets priv to
// null.
uint64_t trivial_decoder_dropped_packets(const video_codec_t *codec) {
  return static_cast<const decoder_state *>(codec->priv)->dropped_packets;
}
uint64_t trivial_decoder_dropped_pictures(const video_codec_t *codec) {
  return static_cast<const decoder_state *>(codec->priv)->dropped_pictures;
}

// Fills the table through which the generic video layer reaches this codec. Entries not assigned
// here stay null.
QZ_INITDATA(trivial_codec_register) {
  video_codec_ops_t ops{};
  ops.nice_name = "Trivial Codec";
  ops.name = "trivial";
  ops.decoder_create = decoder_create;
  ops.decoder_set_parameter = no_op_parameter;
  ops.decoder_get_parameter = no_op_get;
  ops.decoder_set_cpus = no_op_cpus;
  ops.decoder_set_block_tasks = no_op_tasks;
  ops.decoder_configure = no_op_configure;
  ops.decoder_init = decoder_init;
  ops.decoder_attach_stream = decoder_attach_stream;
  ops.decoder_next = decoder_next;
  ops.decoder_destroy = decoder_destroy;
  ops.decoder_resources_required = decoder_resources;
  ops.rtp_to_lumps = trivial_rtp_to_lumps;
  ops.encoder_create = encoder_create;
  ops.encoder_set_parameter = no_op_parameter;
  ops.encoder_get_parameter = no_op_get;
  ops.encoder_set_cpus = no_op_cpus;
  ops.encoder_set_block_tasks = no_op_tasks;
  ops.encoder_configure = no_op_configure;
  // The encoder has nothing to set up, as its create function already leaves a usable state;
  // decoder_init has to allocate the picture pool.
  ops.encoder_init = no_op;
  ops.encoder_attach_stream = encoder_attach_stream;
  ops.encoder_attach_frame = encoder_attach_frame;
  ops.encoder_next = encoder_next;
  ops.encoder_rtcp_received = no_op_rtcp;
  ops.encoder_destroy = encoder_destroy;
  ops.encoder_resources_required = encoder_resources;
  ops.lumps_to_rtp = trivial_lumps_to_rtp;
  video_codec_register(VIDEO_CODEC_TRIVIAL, &ops);
}
