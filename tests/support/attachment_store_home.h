#pragma once
// The attachment store of a test program inside a folder of its own: the
// data folder is made to lie below it, and the store made there stands in
// for the one the messaging caches make at start-up.

#include <cstdlib>
#include <string>

#include "phone/common/datafolder/data_folder.h"
#include "phone/im/attach/im_attachment_store.h"

// Points the data folder below `folder`, without making a store. The
// process reads the folder's home once: later calls change only the name
// below it, which `below` replaces.
inline void attachment_data_home(const std::string &folder, const char *below = "Quorvane") {
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  path base;
  path_init_empty(&base);
  path_append_c(&base, below);
  path_set_base_dir(&base);
}

inline bool attachment_store_home(const std::string &folder) {
  attachment_data_home(folder);
  im_attachment_store *store = nullptr;
  if (im_attachment_store_create(&store) != ERROR_SUCCESS) return false;
  im_attachment_store_destroy(im_attachment_store_get());
  im_attachment_store_set_instance(store);
  return true;
}
