#pragma once
// Downloaded builds are signed: header bytes 64 to 127 hold an Ed25519
// signature of the SHA-256 of the whole image with those bytes and the CRC
// word zeroed. A build is unpacked and run only when the signature verifies
// with the public key the installation trusts.

#include <cstddef>
#include <cstdint>

// The digest the signature covers.
bool firmware_image_digest(const uint8_t *image, size_t size, uint8_t digest[32]);
// True only for a signature by the key in public_key_file (PEM); a missing
// or unreadable key, another kind of key or an all-zero signature fail.
bool firmware_image_verify(const uint8_t *image, size_t size, const char *public_key_file);
