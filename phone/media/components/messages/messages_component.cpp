// The video-mail player's entry points, its thread and the download of the
// message in ranges into a 2 MiB ring.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "base/lipsync/lipsync.h"
#include "base/qzc/debug/debug.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/audio_codec_configure.h"
#include "codecs/generic/codec_config.h"
#include "phone/media/components/messages/messages_fetch.h"
#include "phone/media/components/messages/messages_private.h"
#include "phone/net/http/http.h"

// Runs one message at a time through a state machine on the Messages thread. Calls from outside
// leave a request under sms.lock, or flip the paused flag, and messages_main picks them up between
// steps. The states fetch and parse the header, set up, buffer and then play. `start`, `end` and
// `playout` are file offsets, taken modulo the ring's size to find a byte: what lies from `start`
// up to `end` is held, and a finished GET moves `end` on. messages_init has to succeed before the
// other calls can take effect.
messages_player &sms = *new messages_player();

namespace {

messages_event playing_info, paused_info, stopped_info, error_info, end_info;

// IDLE is -1 and the states up to SETUP are below BUFFERING, so a seek is refused while the index
// is not ready. ENDED passes, which lets a finished message play again.
bool seek_applies() {
  int s = sms.state;
  return s >= MESSAGES_STATE_BUFFERING && s != MESSAGES_STATE_ERROR;
}

}  // namespace

void messages_set_state(int state) {
  QZ_DEBUG(DEBUG_MESSAGE, "State %i -> %i", sms.state.load(), state);
  sms.state = state;
}

namespace {

// The GET of [end, end + length) into the ring; the held range never spans
// more than the ring.
void fetch_at_end(int64_t length) {
  // Room is made before the GET starts, since it overwrites the oldest bytes. With start 0, end
  // 2,000,000 and a length of 200,000, start moves to 2,200,000 - 2,097,152 = 102,848.
  if (sms.end + length - sms.start > MESSAGES_RING_SIZE) sms.start = sms.end + length - MESSAGES_RING_SIZE;
  sms.fetching = true;
  sms.fetch_length = length;
  messages_fetch_start(&sms.server, sms.through_tunnel, sms.path, sms.end, sms.ring + sms.end % MESSAGES_RING_SIZE,
                       static_cast<size_t>(length));
}

// Cut at the end of the message and at the ring's boundary.
int64_t piece(int64_t want) {
  // The result is 0 once `end` has reached `total`. With `end` at 2,097,000 and plenty of message
  // left, a want of 1,000 gives 152, and the next piece begins at ring index 0.
  int64_t n = want;
  if (sms.total - sms.end < n) n = sms.total - sms.end;
  int64_t to_boundary = MESSAGES_RING_SIZE - sms.end % MESSAGES_RING_SIZE;
  return n < to_boundary ? n : to_boundary;
}

// Call it with no GET running: `end` is both the next offset asked for and the next place written.
void start_buffering() {
  // A position inside the held range keeps what is there and asks for the missing tail; outside it
  // the range restarts empty at `playout`.
  if (sms.playout >= sms.start && sms.playout < sms.end) {
    if (sms.end - sms.playout >= MESSAGES_BUFFER_AHEAD || sms.end >= sms.total) return;
    int64_t n = piece(sms.playout + MESSAGES_BUFFER_AHEAD - sms.end);
    if (n > 0) fetch_at_end(n);
    return;
  }
  sms.start = sms.end = sms.playout;
  int64_t n = piece(MESSAGES_BUFFER_AHEAD);
  if (n > 0) fetch_at_end(n);
}

void cancel_fetch() {
  if (!sms.fetching) return;
  messages_fetch_cancel();
  sms.fetching = false;
}

// 1: the GET finished and its bytes are counted; 0: still running (or
// none); -1: failed, with the error sent.
int collect_fetch() {
  if (!sms.fetching) return 0;
  int64_t received = 0, total = 0;
  const char *text = "";
  int status = messages_fetch_status(&received, &total, &text);
  if (status == HTTP_STATUS_IN_PROGRESS) return 0;
  // Cleared before the outcome is judged, so that messages_fail() finds no GET to cancel and does
  // not wait for the phone loop.
  sms.fetching = false;
  if (status != HTTP_STATUS_COMPLETED) {
    QZ_WARN(DEBUG_MESSAGE, "HTTP download failed (%s)", text);
    messages_fail();
    return -1;
  }
  // A server that sends nothing of a range inside the message would have
  // the player ask for it again for ever.
  if (received <= 0 || received > sms.fetch_length) {
    QZ_WARN(DEBUG_MESSAGE, "HTTP download failed (%lld of %lld bytes)", static_cast<long long>(received),
            static_cast<long long>(sms.fetch_length));
    messages_fail();
    return -1;
  }
  // A range may come back short; the next GET then asks from where this one stopped.
  sms.end += received;
  if (sms.end > sms.total) sms.total = sms.end;
  return 1;
}

void reset_message() {
  cancel_fetch();
  messages_stop_audio(-1);
  messages_close_audio();
  messages_video_teardown();
  sms.start = sms.end = sms.total = sms.playout = 0;
  sms.zero_reports_sent = false;
  {
    std::lock_guard<std::mutex> g(sms.lock);
    sms.zero_reports_asked = false;
    sms.picture_returned = false;
  }
  memset(&sms.file, 0, sizeof sms.file);
}

void state_fetch_header() {
  sms.start = sms.end = 0;
  sms.total = VVM_HEADER_DOWNLOAD_SIZE;
  fetch_at_end(VVM_HEADER_DOWNLOAD_SIZE);
  messages_set_state(MESSAGES_STATE_WAIT_HEADER);
}

void state_wait_header() {
  int64_t received = 0, total = 0;
  if (messages_fetch_status(&received, &total, nullptr) == HTTP_STATUS_IN_PROGRESS) {
    messages_nap(10);
    return;
  }
  // Cleared so that collect_fetch() raises it to the bytes received, whatever the provisional size
  // was.
  sms.total = 0;
  if (collect_fetch() < 0) return;
  // The outcome stays readable until the next start or cancel; collect_fetch() does not pass the
  // total on.
  messages_fetch_status(&received, &total, nullptr);
  sms.total = total > sms.end ? total : sms.end;
  if (vvm_parse_header(sms.ring, static_cast<size_t>(sms.end), sms.total, &sms.file) != ERROR_SUCCESS) {
    messages_fail();
    return;
  }
  messages_set_state(MESSAGES_STATE_SETUP);
}

// Reads the 16 bytes at `offset` when they are held.
bool held_header(int64_t offset, vvm_packet_header *header, error_code *err) {
  if (offset < sms.start || offset + static_cast<int64_t>(VVM_PACKET_HEADER_SIZE) > sms.end) return false;
  uint8_t bytes[VVM_PACKET_HEADER_SIZE];
  // Byte by byte because a header may wrap: at ring index 2,097,144, eight bytes lie at the end
  // and eight at the beginning.
  for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = sms.ring[(offset + static_cast<int64_t>(i)) % MESSAGES_RING_SIZE];
  *err = vvm_read_packet_header(bytes, header);
  return true;
}

// Needs the first packet's header as well as the message's, because the PLAYING event carries its
// time stamp. That event goes out here, before buffering is done, and is not repeated after a seek
// or resume.
void state_setup() {
  uint32_t pt = 0, frame = 0;
  if (audio_codec_config_find_param(sms.file.audio_params, sms.file.audio_params_size, CODEC_P_PAYLOAD_TYPE, &pt) !=
      ERROR_SUCCESS) {
    QZ_WARN(DEBUG_MESSAGE, "Failed to determine audio payload type");
    messages_fail();
    return;
  }
  if (audio_codec_config_find_param(sms.file.audio_params, sms.file.audio_params_size, CODEC_P_AUDIO_FRAME_SIZE,
                                    &frame) != ERROR_SUCCESS) {
    // AAC may leave the frame size out and gets 10 ms. Other codecs must give it, as it drives the
    // pacing and the RTP time stamps.
    if (sms.file.audio_codec != AUDIO_CODEC_AAC) {
      QZ_WARN(DEBUG_MESSAGE, "Failed to determine audio frame size");
      messages_fail();
      return;
    }
    frame = 10;
  }
  sms.audio_payload_type = pt & 0x7f;
  sms.frame_ms = frame;
  if (sms.file.video_codec != 0 && !messages_video_setup()) {
    messages_fail();
    return;
  }
  sms.playout = sms.file.index[0];
  vvm_packet_header header{};
  error_code err = ERROR_SUCCESS;
  if (!held_header(sms.playout, &header, &err)) {
    // Outside the header download: fetch the 16 bytes alone.
    sms.start = sms.end = sms.playout;
    fetch_at_end(piece(VVM_PACKET_HEADER_SIZE));
    // This wait happens inside one step, so it has to look for a start or stop itself; the
    // deadline bounds a server that stalls.
    qz_time deadline = time_internal_clock() + qz_dur_from_secs(30);
    int got = 0;
    while ((got = collect_fetch()) == 0 && sms.fetching && !messages_interrupted() &&
           time_internal_clock() < deadline)
      messages_nap(1);
    if (got < 0) return;
    if (!held_header(sms.playout, &header, &err)) {
      cancel_fetch();
      QZ_WARN(DEBUG_MESSAGE, "Failed to obtain the first packet header (%s)", "incomplete");
      messages_fail();
      return;
    }
  }
  if (err != ERROR_SUCCESS) {
    messages_fail();
    return;
  }
  messages_send_event(MESSAGES_EVENT_PLAYING, header.timestamp_us);
  start_buffering();
  messages_set_state(MESSAGES_STATE_BUFFERING);
}

void state_buffering() {
  if (sms.paused) {
    messages_send_event(MESSAGES_EVENT_PAUSED);
    sms.paused = false;
  }
  // A 0 with no GET running is normal: after a seek inside the held range, start_buffering() may
  // find enough data and ask for nothing.
  int got = collect_fetch();
  if (got < 0) return;
  if (got == 0 && sms.fetching) {
    messages_nap(10);
    return;
  }
  if (got > 0)
    QZ_DEBUG(DEBUG_MESSAGE, "Now buffered %i (start=%i, end=%i)", static_cast<int>(sms.end - sms.playout),
             static_cast<int>(sms.start), static_cast<int>(sms.end));
  if (sms.end - sms.playout < MESSAGES_BUFFER_AHEAD && sms.end < sms.total) {
    start_buffering();
    return;
  }
  QZ_INFO(DEBUG_MESSAGE, "Sufficient buffer, start playing (%i)", static_cast<int>(sms.end - sms.playout));
  if (!messages_restart_audio()) {
    messages_fail();
    return;
  }
  messages_set_state(MESSAGES_STATE_PLAYING);
}

void continue_download() {
  if (sms.end >= sms.total) return;
  if (sms.fetching) {
    if (collect_fetch() <= 0) return;
  }
  int64_t n = piece(MESSAGES_DOWNLOAD_PIECE);
  if (n <= 0) return;
  // Going past `playout` would overwrite bytes not yet played. With `end` at 2,100,000 and a piece
  // of 100,000 the new start is 102,848, so at a playout position of 50,000 the GET waits until
  // playback gets there.
  int64_t new_start = sms.end + n - MESSAGES_RING_SIZE;
  if (new_start > sms.playout) {
    QZ_TRACE(DEBUG_MESSAGE, "Start goes past playout position (start=%i, playout=%i)", static_cast<int>(new_start),
             static_cast<int>(sms.playout));
    return;
  }
  fetch_at_end(n);
}

void state_playing() {
  // The ring and `playout` stay as they are, so a resume continues with the same packet. A running
  // GET is collected after the resume.
  if (sms.paused) {
    messages_stop_audio(-1);
    messages_send_event(MESSAGES_EVENT_PAUSED);
    messages_set_state(MESSAGES_STATE_PAUSED);
    return;
  }
  continue_download();
  if (sms.state != MESSAGES_STATE_PLAYING) return;
  messages_play_packet();
}

void apply_seek(int percent) {
  uint32_t entry = vvm_seek_entry(&sms.file, percent);
  QZ_INFO(DEBUG_MESSAGE, "Seek to %i%% (entry %u)", percent, entry);
  cancel_fetch();
  messages_stop_audio(-1);
  sms.playout = sms.file.index[entry];
  start_buffering();
  messages_set_state(MESSAGES_STATE_BUFFERING);
}

void step() {
  switch (sms.state) {
    case MESSAGES_STATE_FETCH_HEADER: state_fetch_header(); break;
    case MESSAGES_STATE_WAIT_HEADER: state_wait_header(); break;
    case MESSAGES_STATE_SETUP: state_setup(); break;
    case MESSAGES_STATE_BUFFERING: state_buffering(); break;
    case MESSAGES_STATE_PLAYING: state_playing(); break;
    case MESSAGES_STATE_PAUSED:
      if (sms.paused) {
        messages_nap(10);
      } else if (messages_restart_audio()) {
        messages_set_state(MESSAGES_STATE_PLAYING);
      } else {
        messages_fail();
      }
      break;
    case MESSAGES_STATE_ENDED:
      if (sms.paused) {
        messages_send_event(MESSAGES_EVENT_PAUSED);
        sms.paused = false;
      }
      messages_nap(10);
      break;
    // ERROR idles here, with the message still active, until a start or stop clears it away.
    default: messages_nap(100); break;
  }
}

void *messages_main(void *) {
  for (;;) {
    messages_request r;
    {
      std::unique_lock<std::mutex> g(sms.lock);
      // Without a message the thread sleeps until a start or stop; with one it goes straight on,
      // and the naps inside the steps set the pace.
      if (!sms.active) sms.wake.wait(g, [] { return sms.request.start || sms.request.stop; });
      r = sms.request;
      sms.request.start = sms.request.stop = false;
      // A seek waits until there is an index to seek in.
      if (r.start || r.stop || seek_applies()) sms.request.seek = -1;
      else r.seek = -1;
    }
    if (r.start || r.stop) {
      // A start during a message ends the old one first. STOPPED has to go out before `pipe_fd` is
      // replaced below, so that it reaches the old pipe.
      if (sms.active) {
        reset_message();
        messages_send_event(MESSAGES_EVENT_STOPPED);
        sms.active = false;
        messages_set_state(MESSAGES_STATE_IDLE);
      }
      if (r.start) {
        qz_sock_addr_construct_addr4_port(&sms.server, r.server_ip, MESSAGES_HTTP_PORT);
        sms.through_tunnel = r.through_tunnel;
        memcpy(sms.path, r.path, sizeof sms.path);
        sms.pipe_fd = r.pipe_fd;
        sms.paused = false;
        sms.active = true;
        messages_lipsync_configure();
        messages_set_state(MESSAGES_STATE_FETCH_HEADER);
      }
      continue;
    }
    if (r.seek >= 0) apply_seek(r.seek);
    step();
  }
  return nullptr;
}

void write_event(const void *record) {
  uint64_t address = reinterpret_cast<uintptr_t>(record);
  ssize_t n = write(sms.pipe_fd, &address, sizeof address);
  if (n != static_cast<ssize_t>(sizeof address))
    QZ_WARN(DEBUG_MESSAGE, "Short write to the client's pipe (%zd of 8)", n);
}

}  // namespace

// The client gets an address, so the records are static. Two events of one type share a record,
// and the second overwrites the time stamp of the first.
void messages_send_event(uint32_t type, uint64_t first_timestamp_us) {
  messages_event *e = type == MESSAGES_EVENT_PLAYING  ? &playing_info
                      : type == MESSAGES_EVENT_PAUSED ? &paused_info
                      : type == MESSAGES_EVENT_STOPPED ? &stopped_info
                      : type == MESSAGES_EVENT_ERROR   ? &error_info
                                                       : &end_info;
  e->type = type;
  e->first_timestamp_us = first_timestamp_us;
  write_event(e);
}

void messages_write_picture(const messages_picture *record) { write_event(record); }

// Return soon after calling this, as the state has changed. The audio socket and the video are
// left to reset_message() at the next start or stop.
void messages_fail() {
  cancel_fetch();
  messages_stop_audio(-1);
  messages_send_event(MESSAGES_EVENT_ERROR);
  messages_set_state(MESSAGES_STATE_ERROR);
}

bool messages_interrupted() {
  std::lock_guard<std::mutex> g(sms.lock);
  return sms.request.start || sms.request.stop;
}

// A seek ends the nap early just when it applies; one still waiting for the index would otherwise
// cut the naps to nothing and make the thread spin. The caller must not hold sms.lock.
void messages_nap(int ms) {
  std::unique_lock<std::mutex> g(sms.lock);
  sms.wake.wait_for(g, std::chrono::milliseconds(ms),
                    [] { return sms.request.start || sms.request.stop || (sms.request.seek >= 0 && seek_applies()); });
}

bool messages_init(lipsync_t *lipsync, messages_callback_t callback) {
  sms.lipsync = lipsync;
  sms.callback = callback;
  sms.request.seek = -1;
  sms.state = MESSAGES_STATE_IDLE;
  sms.audio_fd = -1;
  // messages_restart_audio() switches ports before use, so the first audio goes to port A, 10000.
  sms.audio_port = MESSAGES_AUDIO_PORT_B;
  // Kept for the process's life: a GET the phone loop could not abandon in
  // time still writes into memory that stays ours.
  sms.ring = new (std::nothrow) uint8_t[MESSAGES_RING_SIZE];
  if (!sms.ring) {
    QZ_ERROR(DEBUG_MESSAGE, "Failed to alloc messages download buffer");
    return false;
  }
  sms.stream_data = new (std::nothrow) uint8_t[4 << 20];
  if (!sms.stream_data) {
    QZ_ERROR(DEBUG_MESSAGE, "Failed to malloc stream data");
    return false;
  }
  sms.lumps = new (std::nothrow) lump_t[16];
  if (!sms.lumps) {
    QZ_ERROR(DEBUG_MESSAGE, "Failed to malloc stream lumps");
    return false;
  }
  // Both handlers are registered before the thread exists, because it posts to them.
  messages_fetch_init();
  messages_audio_init();
  error_code err = qz_thread_create(&sms.thread, messages_main, nullptr, "Messages", -1);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_MESSAGE, "Failed to create thread (%i)", static_cast<int>(err));
    return false;
  }
  QZ_INFO(DEBUG_MESSAGE, "Created messages component");
  return true;
}

// Leaves a request and returns. It overrides a stop or seek not yet taken, and a second start
// replaces the first. A null path becomes empty and a long one is cut.
void messages_start(uint32_t server_ip, bool through_tunnel, const char *path, int pipe_fd) {
  QZ_INFO(DEBUG_MESSAGE, "Start messages");
  {
    std::lock_guard<std::mutex> g(sms.lock);
    sms.request.start = true;
    sms.request.stop = false;
    sms.request.seek = -1;
    sms.request.server_ip = server_ip;
    sms.request.through_tunnel = through_tunnel;
    snprintf(sms.request.path, sizeof sms.request.path, "%s", path ? path : "");
    sms.request.pipe_fd = pipe_fd;
  }
  sms.wake.notify_all();
}

// Pause and resume bypass the request: the thread reads the flag on a later pass, so the change
// does not happen inside the call.
void messages_pause() { sms.paused = true; }
void messages_resume() {
  sms.paused = false;
  sms.wake.notify_all();
}

void messages_seek(int percent) {
  {
    std::lock_guard<std::mutex> g(sms.lock);
    sms.request.seek = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  }
  sms.wake.notify_all();
}

// Also drops a start the thread has not taken yet. For an active message, clean-up and the STOPPED
// event follow on the Messages thread, possibly after this returns.
void messages_stop() {
  QZ_INFO(DEBUG_MESSAGE, "Stop messages");
  {
    std::lock_guard<std::mutex> g(sms.lock);
    sms.request.stop = true;
    sms.request.start = false;
  }
  sms.wake.notify_all();
}

int messages_state() { return sms.state; }
