// Codec 7: runs another registered codec on a worker thread of its own.
// The caller's calls only record their arguments; the worker creates the
// wrapped codec, applies the collected parameters and makes the real calls
// in the same order.

#include <atomic>
#include <cstring>

#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/ts_queue.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/cpu_set.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_thread.h"
#include "codecs/video/generic/util/kv_list.h"
#include "codecs/video/generic/video_codec.h"

namespace {

enum : size_t { ASYNC_NAME_SIZE = 128, ASYNC_RTCP_SIZE = 256, ASYNC_MESSAGES = 4 };

struct async_message_t {
  void *link;
  bool quit;
  uint8_t rtcp[ASYNC_RTCP_SIZE];
  uint64_t rtcp_length;
  image_t *image;
  uint64_t timestamp;
};

// Parts both halves share: the worker's wait for a stream, and what the
// worker needs to make the wrapped codec.
struct async_common_t {
  video_codec_t inner;
  qz_thread thread;
  char codec_name[ASYNC_NAME_SIZE];
  qz_cpu_set cpus;
  os_cond attach_cond;
  bool attached;
  // Set by destroy so that a worker still waiting for a stream ends.
  bool quitting;
  bool running;
  kv_list params;
};

struct async_encoder_t {
  async_common_t c;
  lump_stream_t *stream;
  video_lump_ready_callback lump_callback;
  void *user;
  image_t *pending_image;
  uint64_t pending_timestamp;
  ts_queue queue;
  async_message_t messages[ASYNC_MESSAGES];
};

struct async_decoder_t {
  async_common_t c;
  // The worker re-reads target without the lock: one 64-bit value.
  std::atomic<uint64_t> target;
  std::atomic<uint64_t> done;
  bool quit;
  os_cond progress_cond;
  lump_stream_t *stream;
  video_decoded_image_callback image_callback;
  video_feedback_callback feedback_callback;
  void *user;
};

template <typename T>
T *state(video_codec_t *codec) {
  return static_cast<T *>(codec->priv);
}

template <typename T>
error_code create_state(video_codec_t *codec, uint32_t id) {
  if (id != VIDEO_CODEC_ASYNC) return ERROR_INVALID_ARGUMENT;
  void *raw = small_alloc(sizeof(T));
  if (raw == nullptr) return ERROR_OUT_OF_MEMORY;
  memset(raw, 0, sizeof(T));
  T *s = new (raw) T;
  strcpy(s->c.codec_name, "h264");
  qz_cpu_set_init(&s->c.cpus);
  os_cond_init(&s->c.attach_cond);
  dlist_init(&s->c.params);
  codec->priv = s;
  return ERROR_SUCCESS;
}

template <typename T>
void free_state(video_codec_t *codec) {
  T *s = state<T>(codec);
  kv_list_delete(&s->c.params);
  os_cond_destroy(&s->c.attach_cond);
  qz_cpu_set_destroy(&s->c.cpus);
  s->~T();
  small_free(s);
  codec->priv = nullptr;
}

error_code set_parameter(async_common_t *c, const char *name, const char *value) {
  // The worker reads the list without a lock once it runs.
  if (c->running) return ERROR_NOT_ALLOWED;
  if (strcmp(name, "codec") == 0) {
    strncpy(c->codec_name, value != nullptr ? value : "", ASYNC_NAME_SIZE - 1);
    c->codec_name[ASYNC_NAME_SIZE - 1] = '\0';
    return ERROR_SUCCESS;
  }
  kv_list_add(&c->params, name, value != nullptr ? value : "");
  return ERROR_SUCCESS;
}

// Waits until a stream is attached or destroy gave up on one; true for a stream.
bool wait_for_stream(async_common_t *c) {
  os_cond_obtain(&c->attach_cond);
  while (!c->attached && !c->quitting) os_cond_wait(&c->attach_cond);
  const bool attached = c->attached;
  os_cond_release(&c->attach_cond);
  return attached;
}

void mark_attached(async_common_t *c) {
  os_cond_obtain(&c->attach_cond);
  c->attached = true;
  os_cond_signal(&c->attach_cond);
  os_cond_release(&c->attach_cond);
}

void give_up_on_stream(async_common_t *c) {
  os_cond_obtain(&c->attach_cond);
  c->quitting = true;
  os_cond_signal(&c->attach_cond);
  os_cond_release(&c->attach_cond);
}

error_code no_op_get(video_codec_t *, const char *, char *, size_t) { return ERROR_SUCCESS; }
error_code no_tasks(video_codec_t *, block_task_pool *, int) { return ERROR_NOT_SUPPORTED; }
error_code no_configure(video_codec_t *, const codec_config_t *) { return ERROR_SUCCESS; }
error_code no_resources(uint32_t, int, int, const codec_config_t *, video_codec_resources_t *) {
  return ERROR_NOT_SUPPORTED;
}

template <typename T>
error_code set_cpus(video_codec_t *codec, qz_cpu_set *cpus) {
  qz_cpu_set_copy(&state<T>(codec)->c.cpus, cpus);
  return ERROR_SUCCESS;
}

template <typename T>
error_code set_parameter_slot(video_codec_t *codec, const char *name, const char *value) {
  return set_parameter(&state<T>(codec)->c, name, value);
}

// ---- encoder half

async_message_t *take_message(async_encoder_t *s) {
  ts_queue &q = s->queue;
  os_cond_obtain(&q.pool_cond);
  void *m;
  while ((m = freelist_alloc_i(&q.pool)) == nullptr) os_cond_wait(&q.pool_cond);
  os_cond_release(&q.pool_cond);
  auto *msg = static_cast<async_message_t *>(m);
  msg->quit = false;
  msg->rtcp_length = 0;
  msg->image = nullptr;
  msg->timestamp = 0;
  return msg;
}

void give_back(async_encoder_t *s, async_message_t *msg) {
  ts_queue &q = s->queue;
  os_cond_obtain(&q.pool_cond);
  freelist_free_i(&q.pool, msg);
  os_cond_signal(&q.pool_cond);
  os_cond_release(&q.pool_cond);
}

// The wrapped codec's create, parameters, CPUs and init, as either half.
template <typename Create, typename Set, typename Cpus, typename Init>
void make_inner(async_common_t *c, Create create, Set set, Cpus cpus, Init init) {
  create(&c->inner, video_codec_id_by_name(c->codec_name));
  for (dlist_node *n = c->params.head; n != nullptr; n = n->next) {
    auto *e = reinterpret_cast<kv_list_entry *>(n);
    set(&c->inner, e->name, e->value);
  }
  kv_list_delete(&c->params);
  cpus(&c->inner, &c->cpus);
  init(&c->inner);
}

void *async_encoder_thread(void *argument) {
  auto *s = static_cast<async_encoder_t *>(argument);
  make_inner(&s->c, video_encoder_create, video_encoder_set_parameter, video_encoder_set_cpus,
             video_encoder_init);
  const bool attached = wait_for_stream(&s->c);
  if (attached) {
    QZ_INFO(DEBUG_VIDEO, "async encoder thread got stream");
    video_encoder_attach_stream(&s->c.inner, s->stream, s->lump_callback, s->user);
  }
  for (;;) {
    auto *msg = static_cast<async_message_t *>(ts_queue_pop_blocking(&s->queue));
    if (msg->quit) {
      give_back(s, msg);
      break;
    }
    if (attached && msg->rtcp_length != 0)
      video_encoder_rtcp_received(&s->c.inner, msg->rtcp, msg->rtcp_length);
    if (msg->image != nullptr) {
      if (attached) {
        video_encoder_attach_frame(&s->c.inner, msg->image, static_cast<int64_t>(msg->timestamp));
        video_encoder_next(&s->c.inner, msg->image->height);
      }
      image_pool_dec_ref(msg->image);
    }
    give_back(s, msg);
  }
  video_encoder_destroy(&s->c.inner);
  return nullptr;
}

error_code async_encoder_create(video_codec_t *codec, uint32_t id) {
  return create_state<async_encoder_t>(codec, id);
}

error_code async_encoder_init(video_codec_t *codec) {
  async_encoder_t *s = state<async_encoder_t>(codec);
  if (s->c.running) return ERROR_NOT_ALLOWED;
  error_code r = ts_queue_init(&s->queue, s->messages, sizeof(async_message_t), sizeof s->messages);
  if (r != ERROR_SUCCESS) return r;
  s->c.running = true;
  r = qz_thread_create(&s->c.thread, async_encoder_thread, s, "async encoder", -1);
  if (r != ERROR_SUCCESS) {
    s->c.running = false;
    ts_queue_destroy(&s->queue);
  }
  return r;
}

error_code async_encoder_attach_stream(video_codec_t *codec, lump_stream_t *stream,
                                       video_lump_ready_callback callback, void *user) {
  async_encoder_t *s = state<async_encoder_t>(codec);
  s->stream = stream;
  s->lump_callback = callback;
  s->user = user;
  mark_attached(&s->c);
  return ERROR_SUCCESS;
}

error_code async_encoder_attach_frame(video_codec_t *codec, image_t *image, int64_t timestamp) {
  async_encoder_t *s = state<async_encoder_t>(codec);
  // A frame that was never queued gives its reference back.
  if (s->pending_image != nullptr) image_pool_dec_ref(s->pending_image);
  if (image != nullptr) image_pool_inc_ref(image);
  s->pending_image = image;
  s->pending_timestamp = static_cast<uint64_t>(timestamp);
  return ERROR_SUCCESS;
}

void async_encoder_next(video_codec_t *codec, int) {
  async_encoder_t *s = state<async_encoder_t>(codec);
  if (!s->c.running) return;
  async_message_t *msg = take_message(s);
  msg->image = s->pending_image;
  msg->timestamp = s->pending_timestamp;
  s->pending_image = nullptr;
  ts_queue_push_i(&s->queue, msg);
}

error_code async_encoder_rtcp_received(video_codec_t *codec, const uint8_t *bytes,
                                       size_t length) {
  async_encoder_t *s = state<async_encoder_t>(codec);
  if (length > ASYNC_RTCP_SIZE) return ERROR_OUT_OF_MEMORY;
  if (!s->c.running) return ERROR_NOT_INITIALISED;
  async_message_t *msg = take_message(s);
  memcpy(msg->rtcp, bytes, length);
  msg->rtcp_length = length;
  ts_queue_push_i(&s->queue, msg);
  return ERROR_SUCCESS;
}

error_code async_encoder_destroy(video_codec_t *codec) {
  async_encoder_t *s = state<async_encoder_t>(codec);
  if (s->c.running) {
    give_up_on_stream(&s->c);
    async_message_t *msg = take_message(s);
    msg->quit = true;
    ts_queue_push_i(&s->queue, msg);
    qz_thread_join(s->c.thread, nullptr);
    ts_queue_destroy(&s->queue);
  }
  if (s->pending_image != nullptr) image_pool_dec_ref(s->pending_image);
  free_state<async_encoder_t>(codec);
  return ERROR_SUCCESS;
}

void async_encoder_next_slot(video_codec_t *codec, int lines) { async_encoder_next(codec, lines); }

error_code async_lumps_to_rtp(video_codec_t *, lump_stream_t *, uint64_t, uint64_t,
                              rtp_packet_t *, rtp_lump_info_t *) {
  return ERROR_NOT_SUPPORTED;
}

// ---- decoder half

void *async_decoder_thread(void *argument) {
  auto *s = static_cast<async_decoder_t *>(argument);
  make_inner(&s->c, video_decoder_create, video_decoder_set_parameter, video_decoder_set_cpus,
             video_decoder_init);
  if (wait_for_stream(&s->c)) {
    QZ_INFO(DEBUG_VIDEO, "stream attached");
    video_decoder_attach_stream(&s->c.inner, s->stream, s->image_callback, s->feedback_callback,
                                s->user);
    for (;;) {
      QZ_DEBUG(DEBUG_VIDEO, "waiting for more available lumps");
      os_cond_obtain(&s->progress_cond);
      while (s->done.load() == s->target.load() && !s->quit) os_cond_wait(&s->progress_cond);
      const bool finished = s->done.load() == s->target.load();
      os_cond_release(&s->progress_cond);
      if (finished) break;
      QZ_DEBUG(DEBUG_VIDEO, "got some (%llu of %llu done)",
               static_cast<unsigned long long>(s->done.load()),
               static_cast<unsigned long long>(s->target.load()));
      const uint64_t t = s->target.load();
      video_decoder_next(&s->c.inner, t);
      s->done.store(t, std::memory_order_seq_cst);
    }
  }
  video_decoder_destroy(&s->c.inner);
  return nullptr;
}

error_code async_decoder_create(video_codec_t *codec, uint32_t id) {
  error_code r = create_state<async_decoder_t>(codec, id);
  if (r == ERROR_SUCCESS) os_cond_init(&state<async_decoder_t>(codec)->progress_cond);
  return r;
}

error_code async_decoder_init(video_codec_t *codec) {
  async_decoder_t *s = state<async_decoder_t>(codec);
  if (s->c.running) return ERROR_NOT_ALLOWED;
  s->c.running = true;
  error_code r = qz_thread_create(&s->c.thread, async_decoder_thread, s, "async decoder", -1);
  if (r != ERROR_SUCCESS) s->c.running = false;
  return r;
}

error_code async_decoder_attach_stream(video_codec_t *codec, lump_stream_t *stream,
                                       video_decoded_image_callback image_callback,
                                       video_feedback_callback feedback_callback, void *user) {
  async_decoder_t *s = state<async_decoder_t>(codec);
  s->stream = stream;
  s->image_callback = image_callback;
  s->feedback_callback = feedback_callback;
  s->user = user;
  mark_attached(&s->c);
  return ERROR_SUCCESS;
}

error_code async_decoder_next(video_codec_t *codec, uint64_t last_lump) {
  async_decoder_t *s = state<async_decoder_t>(codec);
  QZ_DEBUG(DEBUG_VIDEO, "async decoder got lumps: %llu", static_cast<unsigned long long>(last_lump));
  os_cond_obtain(&s->progress_cond);
  s->target.store(last_lump);
  os_cond_signal(&s->progress_cond);
  os_cond_release(&s->progress_cond);
  return ERROR_SUCCESS;
}

error_code async_decoder_destroy(video_codec_t *codec) {
  async_decoder_t *s = state<async_decoder_t>(codec);
  if (s->c.running) {
    give_up_on_stream(&s->c);
    os_cond_obtain(&s->progress_cond);
    s->quit = true;
    os_cond_signal(&s->progress_cond);
    os_cond_release(&s->progress_cond);
    qz_thread_join(s->c.thread, nullptr);
  }
  os_cond_destroy(&s->progress_cond);
  free_state<async_decoder_t>(codec);
  return ERROR_SUCCESS;
}

error_code async_rtp_to_lumps(video_codec_t *, lump_stream_t *, const rtp_packet_t *,
                              uint64_t *) {
  return ERROR_NOT_SUPPORTED;
}

}  // namespace

QZ_INITDATA(registration_constructor_encoder_async) {
  video_codec_ops_t ops{};
  ops.nice_name = "Generic threaded encoder";
  ops.name = "async";
  ops.encoder_create = async_encoder_create;
  ops.encoder_set_parameter = set_parameter_slot<async_encoder_t>;
  ops.encoder_get_parameter = no_op_get;
  ops.encoder_set_cpus = set_cpus<async_encoder_t>;
  ops.encoder_set_block_tasks = no_tasks;
  ops.encoder_configure = no_configure;
  ops.encoder_init = async_encoder_init;
  ops.encoder_attach_stream = async_encoder_attach_stream;
  ops.encoder_attach_frame = async_encoder_attach_frame;
  ops.encoder_next = async_encoder_next_slot;
  ops.encoder_rtcp_received = async_encoder_rtcp_received;
  ops.encoder_destroy = async_encoder_destroy;
  ops.encoder_resources_required = no_resources;
  ops.lumps_to_rtp = async_lumps_to_rtp;
  video_codec_register(VIDEO_CODEC_ASYNC, &ops);
}

QZ_INITDATA(registration_constructor_decoder_async) {
  video_codec_ops_t ops{};
  ops.nice_name = "Generic threaded decoder";
  ops.name = "async";
  ops.decoder_create = async_decoder_create;
  ops.decoder_set_parameter = set_parameter_slot<async_decoder_t>;
  ops.decoder_get_parameter = no_op_get;
  ops.decoder_set_cpus = set_cpus<async_decoder_t>;
  ops.decoder_set_block_tasks = no_tasks;
  ops.decoder_configure = no_configure;
  ops.decoder_init = async_decoder_init;
  ops.decoder_attach_stream = async_decoder_attach_stream;
  ops.decoder_next = async_decoder_next;
  ops.decoder_destroy = async_decoder_destroy;
  ops.decoder_resources_required = no_resources;
  ops.rtp_to_lumps = async_rtp_to_lumps;
  video_codec_register(VIDEO_CODEC_ASYNC, &ops);
}
