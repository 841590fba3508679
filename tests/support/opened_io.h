#pragma once
// An io created for one test and closed with it, and whole-file reads and
// writes for checking what the file back ends wrote.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/io/io.h"
#include "tests/support/file_bytes.h"

struct opened_io {
  io_t io{};
  error_code created;
  opened_io(uint32_t type, const char *name) : created(io_create(&io, type, name)) {}
  ~opened_io() {
    if (created == ERROR_SUCCESS) io_close(&io);
  }
  opened_io(const opened_io &) = delete;
  opened_io &operator=(const opened_io &) = delete;
};

inline void write_file_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
