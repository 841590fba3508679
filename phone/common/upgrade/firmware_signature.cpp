/*
 * Checks an Ed25519 signature embedded in the image it covers. The image is hashed with its
 * signature and CRC fields replaced by zeros, and the resulting 32 bytes, not the image, are the
 * message that is verified. The key is read from its file on each verification and freed
 * afterwards.
 */
#include "phone/common/upgrade/firmware_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "base/qzc/debug/debug.h"
#include "phone/common/upgrade/firmware_zip.h"

namespace {

// The caller frees the key. A key of another type is dropped here, so it ends like a missing file,
// with nullptr.
EVP_PKEY *read_public_key(const char *file) {
  if (!file || !*file) return nullptr;
  FILE *stream = fopen(file, "re");
  if (!stream) return nullptr;
  EVP_PKEY *key = PEM_read_PUBKEY(stream, nullptr, nullptr, nullptr);
  fclose(stream);
  if (key && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

}  // namespace

bool firmware_image_digest(const uint8_t *image, size_t size, uint8_t digest[32]) {
  if (size < FIRMWARE_HEADER_SIZE) return false;
  static const uint8_t zeros[FIRMWARE_SIGNATURE_SIZE] = {};
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned length = 0;
  // Zeros are hashed in place of the two fields, so the image itself stays untouched. For 600
  // bytes the pieces are 20, 4 zeros, 40, 64 zeros and 472, which again make 600.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, image, FIRMWARE_CRC_AT) == 1 && EVP_DigestUpdate(ctx, zeros, 4) == 1 &&
            EVP_DigestUpdate(ctx, image + FIRMWARE_CRC_AT + 4, FIRMWARE_SIGNATURE_AT - FIRMWARE_CRC_AT - 4) == 1 &&
            EVP_DigestUpdate(ctx, zeros, FIRMWARE_SIGNATURE_SIZE) == 1 &&
            EVP_DigestUpdate(ctx, image + FIRMWARE_SIGNATURE_AT + FIRMWARE_SIGNATURE_SIZE,
                             size - FIRMWARE_SIGNATURE_AT - FIRMWARE_SIGNATURE_SIZE) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 32;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool firmware_image_verify(const uint8_t *image, size_t size, const char *public_key_file) {
  uint8_t digest[32];
  if (!firmware_image_digest(image, size, digest)) return false;
  const uint8_t *signature = image + FIRMWARE_SIGNATURE_AT;
  uint8_t any = 0;
  // An all-zero field gets its own log message, before the key file is even opened.
  for (uint32_t i = 0; i < FIRMWARE_SIGNATURE_SIZE; i++) any |= signature[i];
  if (any == 0) {
    QZ_ERROR(DEBUG_FW, "Firmware is not signed");
    return false;
  }
  EVP_PKEY *key = read_public_key(public_key_file);
  if (!key) {
    QZ_ERROR(DEBUG_FW, "No usable firmware public key (%s)", public_key_file ? public_key_file : "");
    return false;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest algorithm, so the type argument must be null, and it verifies
  // in a single call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature, FIRMWARE_SIGNATURE_SIZE, digest, sizeof digest) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) QZ_ERROR(DEBUG_FW, "Firmware signature check failed");
  return ok;
}
