#pragma once
// The IV record of message encryption, copied by value.

#include <cstdint>

struct im_crypt_iv {
  uint32_t counter;  // message counter the IV was made with; 0 for a cloud-index IV
  uint8_t iv[16];    // initial counter block
};
