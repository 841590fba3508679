// The message's video: decoding its RTP payloads, lending the pictures to
// the client, and keeping them in step with the audio through lip sync.
#include <cstring>

#include "base/image/image_pool.h"
#include "base/lipsync/lipsync.h"
#include "base/qzc/debug/debug.h"
#include "phone/media/components/messages/messages_private.h"

// Turns the message's video packets into pictures lent to the client. Once messages_video_setup
// has opened the decoder and its lump stream, a packet gets an RTP header, enters the stream as
// lumps and is decoded, and video_callback lends the picture out in a free slot. The client gives
// it back through return_image, which frees the slot and notes the time that lipsync_callback
// measures from. The slots and that time are shared under sms.lock.
void messages_write_picture(const messages_picture *record);

namespace {

// The slot comes from the record's address, so only records inside sms.pictures count; a second
// return while the slot is still free changes nothing.
void return_image(messages_picture *record) {
  std::lock_guard<std::mutex> g(sms.lock);
  int i = static_cast<int>(record - sms.pictures);
  if (i < 0 || i >= MESSAGES_PICTURES || !sms.picture_busy[i]) return;
  sms.played_ts = static_cast<uint32_t>(record->timestamp);
  sms.played_at = time_internal_clock();
  sms.picture_returned = true;
  if (record->picture) image_pool_dec_ref(record->picture);
  record->picture = nullptr;
  sms.picture_busy[i] = false;
  sms.pictures_held--;
  sms.wake.notify_all();
}

void video_callback(image_t *picture, int64_t timestamp, void *) {
  std::unique_lock<std::mutex> g(sms.lock);
  int slot = -1;
  for (;;) {
    for (int i = 0; i < MESSAGES_PICTURES && slot < 0; i++)
      if (!sms.picture_busy[i]) slot = i;
    if (slot >= 0 || sms.request.start || sms.request.stop) break;
    // Waiting gives up the lock, without which return_image could not free a slot.
    sms.wake.wait_for(g, std::chrono::milliseconds(10));
  }
  // A start or stop came while all slots were lent out: the picture is dropped before a reference
  // is taken.
  if (slot < 0) return;
  messages_picture *record = &sms.pictures[slot];
  sms.picture_busy[slot] = true;
  sms.pictures_held++;
  image_pool_inc_ref(picture);
  record->type = MESSAGES_EVENT_PICTURE;
  record->picture = picture;
  // The decoder speaks clock ticks; the client and lip sync 90 kHz.
  record->timestamp = qz_dur_to_us(timestamp) * 9 / 100;
  record->decoder_data = nullptr;
  record->release = return_image;
  // return_image takes this same lock, so it must be free before the record is handed on.
  g.unlock();
  messages_write_picture(record);
}

void lipsync_callback(uint32_t target, void *) {
  int32_t behind = 0;
  {
    std::lock_guard<std::mutex> g(sms.lock);
    // The first call only asks for the reports that messages_lipsync_zero_reports sends; it
    // measures nothing.
    if (!sms.zero_reports_asked) {
      sms.zero_reports_asked = true;
      return;
    }
    if (!sms.picture_returned) return;
    uint32_t playing =
        sms.played_ts + static_cast<uint32_t>(qz_dur_to_ms(time_internal_clock() - sms.played_at) * 90);
    // The signed difference survives a wrap of the 32-bit time stamps. If picture 3600 came back
    // 20 ms ago, playing is 5400, and a target of 9000 gives 3600 / 90 = 40 ms behind; a negative
    // result means ahead.
    behind = static_cast<int32_t>(target - playing) / 90;
    QZ_TRACE(DEBUG_MESSAGE, "should_be_playing=%u, actually_playing=%u, ms_behind=%i", target, playing, behind);
  }
  if (sms.callback) sms.callback(nullptr, &behind);
}

bool check(error_code rc, const char *call) {
  if (rc == ERROR_SUCCESS) return true;
  QZ_WARN(DEBUG_MESSAGE, "Failed: %s = %d.", call, static_cast<int>(rc));
  return false;
}

}  // namespace

bool messages_video_setup() {
  codec_config_t config{};
  if (!check(codec_config_parse(&config, sms.file.video_params, sms.file.video_params_size),
             "codec_config_parse(&config, video_params)"))
    return false;
  if (!check(video_decoder_create(&sms.decoder, sms.file.video_codec),
             "video_decoder_create(&sms.video_decoder, video_codec)"))
    return false;
  // Set as soon as the decoder exists, so that messages_video_teardown destroys it even when a
  // later step fails.
  sms.have_decoder = true;
  if (!check(video_decoder_configure(&sms.decoder, &config), "video_decoder_configure(&sms.video_decoder)") ||
      !check(video_decoder_set_parameter(&sms.decoder, "max_images_outstanding", "6"),
             "video_decoder_set_parameter(&sms.video_decoder, max_images_outstanding)") ||
      !check(video_decoder_init(&sms.decoder), "video_decoder_init(&sms.video_decoder)") ||
      !check(stream_init(&sms.stream, sms.stream_data, 4 << 20, VVM_MAX_VIDEO_PACKET, sms.lumps, 16),
             "stream_init(&sms.stream)"))
    return false;
  if (!check(video_decoder_attach_stream(&sms.decoder, &sms.stream, video_callback, nullptr, nullptr),
             "video_decoder_attach_stream(&sms.video_decoder)")) {
    stream_destroy(&sms.stream);
    return false;
  }
  sms.last_lump = 0;
  sms.video_rtp.ssrc = 0x87654321;
  return true;
}

void messages_video_teardown() {
  if (!sms.have_decoder) return;
  video_decoder_destroy(&sms.decoder);
  stream_destroy(&sms.stream);
  sms.have_decoder = false;
}

// The RTP header is written in place just before `payload`, so the caller must leave
// RTP_FIXED_HEADER_SIZE writable bytes there.
void messages_video_packet(const uint8_t *payload, uint32_t length, uint64_t timestamp_us) {
  if (!sms.have_decoder) return;
  {
    std::unique_lock<std::mutex> g(sms.lock);
    // With all pictures lent out, the packet waits here before it is decoded; a start or stop
    // abandons it.
    while (sms.pictures_held >= MESSAGES_PICTURES) {
      if (sms.request.start || sms.request.stop) return;
      sms.wake.wait_for(g, std::chrono::milliseconds(10));
    }
  }
  sms.video_rtp.timestamp = vvm_video_rtp_timestamp(timestamp_us);
  sms.video_rtp.sequence_number++;
  uint8_t *datagram = const_cast<uint8_t *>(payload) - RTP_FIXED_HEADER_SIZE;
  size_t header = RTP_FIXED_HEADER_SIZE;
  rtp_header_write(&sms.video_rtp, datagram, &header);
  if (sms.lipsync) lipsync_video_received(sms.lipsync, &sms.video_rtp, time_internal_clock());
  rtp_packet_t packet{static_cast<int32_t>(header + length), datagram, 0, 0};
  stream_wait_for_lump_space(&sms.stream);
  uint64_t newest = 0;
  // The decoder is stepped only when the packet added a lump newer than the last one decoded.
  if (rtp_to_lumps(&sms.decoder, &sms.stream, &packet, &newest) == ERROR_SUCCESS && newest > sms.last_lump) {
    video_decoder_next(&sms.decoder, newest);
    sms.last_lump = newest;
  }
}

void messages_lipsync_configure() {
  if (sms.lipsync) lipsync_video_configure(sms.lipsync, 90000, 0, lipsync_callback, nullptr);
}

// Sends both streams an all-zero sender report, once, and only after lipsync_callback has asked.
void messages_lipsync_zero_reports() {
  if (sms.zero_reports_sent || !sms.lipsync) return;
  {
    std::lock_guard<std::mutex> g(sms.lock);
    if (!sms.zero_reports_asked) return;
  }
  static rtcp_sr_t zero;
  lipsync_audio_rtcp(sms.lipsync, &zero);
  lipsync_video_rtcp(sms.lipsync, &zero);
  sms.zero_reports_sent = true;
}
