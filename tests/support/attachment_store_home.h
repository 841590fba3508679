#pragma once
// The attachment store of a test program inside a folder of its own: the
// data folder is made to lie below it before the store is first asked for.

#include <cstdlib>
#include <string>

#include "phone/common/datafolder/data_folder.h"
#include "phone/im/attach/im_attachment_store.h"

inline bool attachment_store_home(const std::string &folder) {
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  path base;
  path_init_empty(&base);
  path_append_c(&base, "Quorvane");
  path_set_base_dir(&base);
  return im_attachment_store_get() != nullptr;
}
