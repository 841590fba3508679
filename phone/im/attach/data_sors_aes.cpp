/*
 * Puts AES counter mode between a caller and a plain file. Creation copies the counter record,
 * expands the key and opens the file; reads and writes then pass through a scratch buffer and
 * advance that one private counter, so bytes must go through in file order. Destroying the sors
 * closes the file and frees the state.
 */
#include "phone/im/attach/data_sors_aes.h"

#include <cstring>

#include "base/hash/aes.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/imcrypt/im_crypt.h"

namespace {

struct aes_state {
  data_sors inner;
  aes_encrypt_ctx schedule;
  im_crypt_iv iv;  // its counter block advances as data passes
};

// Callers look at size and position on the outer sors, so both are copied from the file after a
// transfer, failed ones included.
void follow_inner(data_sors *ds, const aes_state *s) {
  ds->size = s->inner.size;
  ds->position = s->inner.position;
}

error_code aes_read(data_sors *ds, void *buffer, size_t length, size_t *count) {
  QZ_ASSERT((ds->mode & DATA_SORS_MODE_SOURCE) > 0);
  *count = 0;
  auto *s = static_cast<aes_state *>(ds->base);
  // At least one byte is asked for, so a null result means out of memory even for a zero length.
  auto *plain = static_cast<uint8_t *>(small_alloc(length ? length : 1));
  if (!plain) return ERROR_OUT_OF_MEMORY;
  error_code err = data_sors_read(&s->inner, plain, length, count);
  // The counter advances by what the file gave, not by what was asked: 5 bytes read of 16 leave
  // the keystream at byte 5 for the next call.
  if (err == ERROR_SUCCESS && *count)
    im_crypt_buffer(&s->schedule, &s->iv, plain, static_cast<uint8_t *>(buffer), *count);
  follow_inner(ds, s);
  small_free(plain);
  return err;
}

error_code aes_write(data_sors *ds, const void *bytes, size_t length, size_t *count) {
  QZ_ASSERT((ds->mode & DATA_SORS_MODE_SINK) > 0);
  *count = 0;
  auto *s = static_cast<aes_state *>(ds->base);
  auto *out = static_cast<uint8_t *>(small_alloc(length ? length : 1));
  if (!out) return ERROR_OUT_OF_MEMORY;
  im_crypt_buffer(&s->schedule, &s->iv, static_cast<const uint8_t *>(bytes), out, length);
  // The keystream has moved past all of it, so a file that takes only part
  // (a full disk) could never be continued: that is an I/O error.
  size_t put = 0;
  error_code err = ERROR_SUCCESS;
  while (put < length && err == ERROR_SUCCESS) {
    size_t n = 0;
    err = data_sors_write(&s->inner, out + put, length - put, &n);
    // Without this, a file that takes nothing and reports no error would keep the loop going for
    // ever.
    if (err == ERROR_SUCCESS && n == 0) err = ERROR_IO;
    put += n;
  }
  if (err != ERROR_SUCCESS) err = ERROR_IO;
  *count = put;
  follow_inner(ds, s);
  small_free(out);
  return err;
}

error_code aes_dtor(data_sors *ds) {
  auto *s = static_cast<aes_state *>(ds->base);
  ds->destroy = nullptr;
  if (!s) return ERROR_SUCCESS;
  data_sors_destroy(&s->inner);
  aes_encrypt_key_release(&s->schedule);
  memset(&s->iv, 0, sizeof s->iv);
  small_free(s);
  ds->base = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

error_code data_sors_create_aes(data_sors *out, const char *file, int flags, const uint8_t key[16],
                                const im_crypt_iv *iv) {
  QZ_ASSERT((flags & (DATA_SORS_MODE_SOURCE | DATA_SORS_MODE_SINK)) > 0);
  // Zeroed before anything can fail, so a failed creation leaves no state or callbacks behind.
  memset(out, 0, sizeof *out);
  auto *s = static_cast<aes_state *>(small_alloc(sizeof(aes_state)));
  if (!s) return ERROR_OUT_OF_MEMORY;
  memset(s, 0, sizeof *s);
  s->iv = *iv;
  if (!aes_encrypt_key128(key, &s->schedule)) {
    small_free(s);
    return ERROR_UNKNOWN;
  }
  error_code err = data_sors_create_file(&s->inner, file, flags);
  if (err != ERROR_SUCCESS) {
    aes_encrypt_key_release(&s->schedule);
    small_free(s);
    return err;
  }
  out->mode = s->inner.mode;
  out->base = s;
  out->read = aes_read;
  out->write = aes_write;
  out->destroy = aes_dtor;
  follow_inner(out, s);
  return ERROR_SUCCESS;
}
