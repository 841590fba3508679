#pragma once
// Counter mode with a 32-bit counter in the last four bytes of the counter
// block, computed by python3-cryptography's AES-ECB, and seeded test bytes.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/python_oracle.h"

inline std::vector<uint8_t> oracle_random_bytes(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::vector<uint8_t> b(n);
  for (auto &c : b) c = static_cast<uint8_t>(r());
  return b;
}

// Hex of the output for hex key, counter block and data; empty when
// python3-cryptography cannot be run.
inline std::string oracle_ctr32_hex(const std::string &key, const std::string &counter, const std::string &data) {
  const char *py = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key, ctr, data = (bytes.fromhex(a) for a in sys.argv[1:4])
enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
out = bytearray()
for i in range(0, len(data), 16):
    ks = enc.update(ctr)
    out += bytes(a ^ b for a, b in zip(data[i:i+16], ks))
    ctr = ctr[:12] + ((int.from_bytes(ctr[12:], 'big') + 1) & 0xFFFFFFFF).to_bytes(4, 'big')
print(out.hex())
)";
  std::string out = python_output(py, {key, counter, data}, "/usr/bin/python3");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
