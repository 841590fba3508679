#pragma once
// A data source or sink over a plain file that encrypts on reading and
// decrypts on writing with AES-128 in counter mode: the bytes are XORed with
// one continuous keystream, so any split into calls gives the same bytes.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzurl/data_sors.h"
#include "phone/common/imcrypt/im_crypt_iv.h"

// flags: DATA_SORS_FILE_READ, or DATA_SORS_FILE_WRITE with
// DATA_SORS_FILE_APPEND to continue a file. The IV record is copied.
error_code data_sors_create_aes(data_sors *out, const char *file, int flags, const uint8_t key[16],
                                const im_crypt_iv *iv);
