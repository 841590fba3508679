#pragma once
// A page of readable memory followed by one that faults on any touch: a text
// put at its end shows whether a scan reads past the text's last byte into
// the next page.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

class guarded_page {
 public:
  guarded_page() : page_((size_t)sysconf(_SC_PAGESIZE)) {
    void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    if (mprotect((char *)map + page_, page_, PROT_NONE) != 0) {
      munmap(map, 2 * page_);
      return;
    }
    map_ = (char *)map;
  }
  ~guarded_page() {
    if (map_) munmap(map_, 2 * page_);
  }
  guarded_page(const guarded_page &) = delete;
  guarded_page &operator=(const guarded_page &) = delete;

  bool ready() const { return map_ != nullptr; }
  // The bytes copied so that their last one is the page's last.
  void *at_end(const void *bytes, size_t size) {
    char *at = map_ + page_ - size;
    memcpy(at, bytes, size);
    return at;
  }

 private:
  size_t page_;
  char *map_ = nullptr;
};
