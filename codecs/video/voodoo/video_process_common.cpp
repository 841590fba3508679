#include "codecs/video/voodoo/video_process_common.h"

#include <cstring>

#include "base/rtp/rtp_encryption.h"

size_t video_slot_pool_init(video_slot_pool_t *pool, void *region, size_t slot_size, size_t count) {
  const size_t item = (slot_size + 15) & ~size_t{15};
  freelist_init_i(&pool->list, region, item, 16, item * count);
  os_cond_init(&pool->cond);
  return item * count;
}

void video_slot_pool_deinit(video_slot_pool_t *pool) { os_cond_destroy(&pool->cond); }

void *video_slot_pool_take(video_slot_pool_t *pool, bool wait) {
  os_cond_obtain(&pool->cond);
  void *slot = freelist_alloc_i(&pool->list);
  while (slot == nullptr && wait) {
    os_cond_wait(&pool->cond);
    slot = freelist_alloc_i(&pool->list);
  }
  os_cond_release(&pool->cond);
  return slot;
}

void video_slot_pool_give(video_slot_pool_t *pool, void *slot) {
  os_cond_obtain(&pool->cond);
  freelist_free_i(&pool->list, slot);
  os_cond_signal(&pool->cond);
  os_cond_release(&pool->cond);
}

bool video_process_same_params(const codec_config_t *a, const codec_config_t *b) {
  const uint64_t n = codec_config_used_count(a);
  if (n != codec_config_used_count(b)) return false;
  return memcmp(a->params, b->params, n * sizeof(codec_param_t)) == 0;
}

uint32_t video_process_param_u32(const codec_config_t *config, uint32_t id) {
  const codec_param_t *p = codec_config_find_param(config, id);
  return p != nullptr && p->type == CODEC_PARAM_UINT32 ? p->value.u32 : 0;
}

error_code video_process_encrypt(const uint8_t *key, rtp_packet_t *packet) {
  rtp_crypt_t crypt{};
  error_code err = rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, key, RTP_CRYPT_KEY_SIZE);
  if (err == ERROR_SUCCESS) err = rtp_packet_encrypt(&crypt, packet, nullptr);
  rtp_crypt_deinit(&crypt);
  return err;
}

error_code video_process_decrypt(const uint8_t *key, rtp_packet_t *packet) {
  rtp_crypt_t crypt{};
  error_code err = rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, key, RTP_CRYPT_KEY_SIZE);
  if (err == ERROR_SUCCESS) err = rtp_packet_decrypt(&crypt, packet, nullptr);
  rtp_crypt_deinit(&crypt);
  return err;
}
