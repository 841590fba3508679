#pragma once
// A fresh folder under $TMPDIR (or /tmp) owned by one test, removed with
// everything in it when the object goes.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

struct temp_dir {
  std::string path;  // empty when the folder could not be made

  explicit temp_dir(const char *prefix = "qz_") {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~temp_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
};
