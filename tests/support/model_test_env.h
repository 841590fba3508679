#pragma once
// The model's tests run with their own home, data folder and temporary
// folder, made once per test program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/qzc/os/path.h"
#include "phone/common/datafolder/data_folder.h"
#include "tests/support/temp_dir.h"

struct model_test_env {
  temp_dir home{"qz_model_"};
  std::string data;  // the data folder, with a trailing "/"

  model_test_env() {
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path + "/share").c_str(), 1);
    setenv("TMPDIR", home.path.c_str(), 1);
    path base;
    path_init_empty(&base);
    path_append_c(&base, "Quorvane");
    path_set_base_dir(&base);
    data = home.path + "/share/Quorvane/Quorvane/";
  }

  static model_test_env &get() {
    static model_test_env env;
    return env;
  }
};
