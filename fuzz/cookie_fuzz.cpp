// Any bytes as a Cookie header value. Beyond not crashing: the result is a
// documented code, a smaller arena changes nothing but adding out-of-memory,
// names and values hold only the bytes the reader allows, and the cookies
// read, written as a header again, read back the same.
#include <cctype>
#include <vector>

#include "base/json/uri.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz_text(data, size);
  size_t ample = fuzz_ample_arena(text.size());
  fuzz_tree first(ample);
  FUZZ_CHECK(first.ok, "arena");
  error_code e = arbitree_from_http_cookie(&first.tree, text.c_str());
  FUZZ_CHECK(e == ERROR_SUCCESS || e == ERROR_SYNTAX, "result %d", (int)e);
  FUZZ_CHECK(arbitree_get_type(first.root()) == ARBITREE_OBJECT, "root type");

  fuzz_tree small(fuzz_small_arena(data, size, ample));
  if (small.ok) {
    error_code s = arbitree_from_http_cookie(&small.tree, text.c_str());
    FUZZ_CHECK(s == e || s == ERROR_OUT_OF_MEMORY, "small arena gave %d, ample %d", (int)s, (int)e);
  }

  std::vector<fuzz_member> read = fuzz_members(first.root(), "cookie");
  std::string again;
  for (const auto &c : read) {
    FUZZ_CHECK(!c.name.empty(), "nameless cookie");
    for (char b : c.name) FUZZ_CHECK(isgraph((unsigned char)b) && b != ';' && b != '=', "name byte %d", b);
    FUZZ_CHECK(c.type == ARBITREE_BOOLEAN || c.type == ARBITREE_STRING, "cookie type %d", c.type);
    if (!again.empty()) again += "; ";
    again += c.name;
    if (c.type != ARBITREE_STRING) continue;
    bool quote = false;  // what only a quoted value may hold
    for (char b : c.value) {
      FUZZ_CHECK(isgraph((unsigned char)b) || b == ' ', "value byte %d", b);
      quote |= b == ' ' || b == ';';
    }
    again += "=" + (quote ? "\"" + c.value + "\"" : c.value);
  }
  if (e != ERROR_SUCCESS) return 0;
  fuzz_tree second(fuzz_ample_arena(again.size()));
  FUZZ_CHECK(arbitree_from_http_cookie(&second.tree, again.c_str()) == ERROR_SUCCESS, "%s", again.c_str());
  FUZZ_CHECK(fuzz_members(second.root(), "cookie") == read, "cookies differ after %s", again.c_str());
  return 0;
}
