#pragma once
// Shared pieces of the fuzz programs: the input as a C text, caller-sized
// arenas that end exactly where the sanitizer watches, and log lines caught
// instead of printed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/json/arbitree.h"
#include "base/qzc/debug/debug.h"

// A fault the fuzzer should stop on, with what it saw.
#define FUZZ_CHECK(cond, ...)                                          \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                    \
      fputc('\n', stderr);                                             \
      abort();                                                         \
    }                                                                  \
  } while (0)

// The harness's own loops, left without coverage hooks: what they compare
// is the harness's, not the code under test's.
#if defined(__clang__)
#define FUZZ_UNTRACED __attribute__((no_sanitize("coverage"), noinline))
#else
// The seed replays build with gcc, which traces nothing anyway.
#define FUZZ_UNTRACED __attribute__((noinline))
#endif

// The readers take NUL-terminated texts; a NUL in the input ends the text.
inline std::string fuzz_text(const uint8_t *data, size_t size) {
  std::string s((const char *)data, size);
  s.resize(strlen(s.c_str()));
  return s;
}

// Bytes of arena that any text of `length` bytes fits in: at most one node
// per byte, and each node's tag and text are no longer than the text.
inline size_t fuzz_ample_arena(size_t length) { return (length + 2) * (sizeof(arbitree_node) + 32) + 2 * length; }

// A smaller arena size picked from the input, so exhaustion is reached at
// every point of the reading.
inline size_t fuzz_small_arena(const uint8_t *data, size_t size, size_t ample) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
  return h % (ample + 1);
}

// A tree over a heap block of exactly the asked size, so any write past
// the arena is caught.
struct fuzz_tree {
  explicit fuzz_tree(size_t size) : buffer((uint8_t *)malloc(size ? size : 1)) {
    ok = arbitree_init(&tree, buffer, size) == ERROR_SUCCESS;
  }
  ~fuzz_tree() {
    arbitree_destroy(&tree);
    free(buffer);
  }
  fuzz_tree(const fuzz_tree &) = delete;
  fuzz_tree &operator=(const fuzz_tree &) = delete;
  arbitree_node *root() { return arbitree_get_root(&tree); }

  uint8_t *buffer;
  arbitree tree;
  bool ok;
};

// A member of an object read from outside text: a name with a string value
// or a bare name, kept as a true flag.
struct fuzz_member {
  std::string name;
  int32_t type;
  std::string value;
  bool operator==(const fuzz_member &) const = default;
};

// The object's members in order; `what` names them in failures.
inline std::vector<fuzz_member> fuzz_members(const arbitree_node *object, const char *what) {
  std::vector<fuzz_member> out;
  for (arbitree_node *n = arbitree_at(object->tree, object->first); n; n = arbitree_get_next_sibling(n)) {
    const char *tag = arbitree_get_tag(n);
    FUZZ_CHECK(tag, "nameless %s", what);
    const char *text = arbitree_get_string(n);
    FUZZ_CHECK(n->type != ARBITREE_STRING || text, "string without text");
    FUZZ_CHECK(n->type != ARBITREE_BOOLEAN || arbitree_get_boolean(n), "false %s", what);
    out.push_back({tag, n->type, text ? text : ""});
  }
  return out;
}

// Log lines go to a callback that keeps the last one; the console stays quiet.
struct fuzz_log {
  static int lines;
  static char last[2048];
  static void callback(void *, int32_t, const char *, int64_t, int32_t, const char *, int32_t, int32_t,
                       const char *, int, const char *, const char *message) {
    lines++;
    snprintf(last, sizeof last, "%s", message);
  }
  // `kept`: the least severe level still formatted and passed on.
  static void quiet(int32_t kept = DEBUG_LEVEL_INFO) {
    debug_set_all(debug_stderr, DEBUG_LEVEL_NONE);
    debug_set_all(debug_output_open_external("fuzz", callback, nullptr), kept);
  }
};
inline int fuzz_log::lines = 0;
inline char fuzz_log::last[2048];

// Splits the input into packets, each a 16-bit big-endian length and its
// bytes (the last one cut short at the end), and hands each on as an
// exact-size copy so that the sanitizer sees any read past the packet.
template <typename F>
void fuzz_for_each_packet(const uint8_t *data, size_t size, F &&each) {
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    std::vector<uint8_t> packet(data + pos, data + pos + length);
    pos += length;
    each(packet);
  }
}
