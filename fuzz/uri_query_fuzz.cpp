// Any bytes as a URI query. Beyond not crashing: the result is a documented
// code, a smaller arena changes nothing but adding out-of-memory, and the
// members read, encoded again, read back to the same members. The input also
// goes through both encoders and back through the decoder unchanged.
#include <vector>

#include "base/json/uri.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string encode(const std::string &text, bool delimited) {
  std::string out(3 * text.size() + 1, '\x7f');
  error_code e = delimited ? uri_encode_delimited(out.data(), text.c_str(), out.size())
                           : uri_encode(out.data(), text.c_str(), out.size());
  FUZZ_CHECK(e == ERROR_SUCCESS, "encode %d", (int)e);
  out.resize(strlen(out.c_str()));
  return out;
}

std::string decode(const std::string &text) {
  std::string out(text.size() + 1, '\x7f');
  FUZZ_CHECK(uri_decode(out.data(), text.c_str(), out.size()) == ERROR_SUCCESS, "decode of %s", text.c_str());
  out.resize(strlen(out.c_str()));
  return out;
}

void check_codecs(const std::string &text, size_t cut_size) {
  for (bool delimited : {false, true}) {
    std::string whole = encode(text, delimited);
    for (char c : whole) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '"' && c != '\\', "byte %d kept", c);
    FUZZ_CHECK(decode(whole) == text, "decoded differs: %s", whole.c_str());
    // A short output ends before the first escape or byte that did not fit.
    std::string cut(cut_size, '\x7f');
    error_code e = delimited ? uri_encode_delimited(cut.data(), text.c_str(), cut_size)
                             : uri_encode(cut.data(), text.c_str(), cut_size);
    size_t n = strlen(cut.c_str());
    FUZZ_CHECK(e == (cut_size > whole.size() ? ERROR_SUCCESS : ERROR_TRUNCATED), "cut result %d", (int)e);
    FUZZ_CHECK(whole.compare(0, n, cut.c_str()) == 0, "cut is not a prefix");
    FUZZ_CHECK(n == whole.size() || whole[n] == '%' || n + 1 == cut_size, "cut inside an escape");
  }
  // The text itself as an escaped text: a short output holds a prefix.
  std::string whole(text.size() + 1, '\x7f'), cut(cut_size, '\x7f');
  error_code e = uri_decode(whole.data(), text.c_str(), whole.size());
  FUZZ_CHECK(e == ERROR_SUCCESS || e == ERROR_SYNTAX, "decode result %d", (int)e);
  whole.resize(strlen(whole.c_str()));
  error_code c = uri_decode(cut.data(), text.c_str(), cut_size);
  FUZZ_CHECK(c == e || c == ERROR_TRUNCATED, "cut decode result %d, whole %d", (int)c, (int)e);
  FUZZ_CHECK(whole.compare(0, strlen(cut.c_str()), cut.c_str()) == 0, "cut decode is not a prefix");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz_text(data, size);
  size_t ample = fuzz_ample_arena(text.size());
  check_codecs(text, 1 + ample % (3 * text.size() + 2));

  fuzz_tree first(ample);
  FUZZ_CHECK(first.ok, "arena");
  error_code e = arbitree_from_uri_query(&first.tree, text.c_str());
  FUZZ_CHECK(e == ERROR_SUCCESS || e == ERROR_SYNTAX || e == ERROR_TRUNCATED, "result %d", (int)e);
  FUZZ_CHECK(arbitree_get_type(first.root()) == ARBITREE_OBJECT, "root type");

  fuzz_tree small(fuzz_small_arena(data, size, ample));
  if (small.ok) {
    error_code s = arbitree_from_uri_query(&small.tree, text.c_str());
    FUZZ_CHECK(s == e || s == ERROR_OUT_OF_MEMORY, "small arena gave %d, ample %d", (int)s, (int)e);
  }
  if (e != ERROR_SUCCESS) return 0;

  std::vector<fuzz_member> read = fuzz_members(first.root(), "member");
  FUZZ_CHECK(!read.empty(), "no member");
  std::string again;
  for (const auto &m : read) {
    FUZZ_CHECK(m.type == ARBITREE_BOOLEAN || m.type == ARBITREE_STRING, "member type %d", m.type);
    if (&m != &read[0]) again += '&';
    again += encode(m.name, false);
    if (m.type == ARBITREE_STRING) again += "=" + encode(m.value, false);
  }
  fuzz_tree second(fuzz_ample_arena(again.size()));
  FUZZ_CHECK(arbitree_from_uri_query(&second.tree, again.c_str()) == ERROR_SUCCESS, "%s", again.c_str());
  FUZZ_CHECK(fuzz_members(second.root(), "member") == read, "members differ after %s", again.c_str());
  return 0;
}
