// Reads JSON text straight into JsonValue, in one pass: the NUL, depth and
// UTF-8 checks are made where the bytes are read, and no intermediate tree
// is built. The grammar is RFC 8259's, strictly: replies are the core's own
// output, so anything looser would only hide a fault.
#include <algorithm>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "phone/hollin/desktop/app/ecapi/JsonValue.h"

namespace {

constexpr const char *unreadable = "The data couldn't be read because it isn't in the correct format.";

class TextReader {
 public:
  explicit TextReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(JsonValue *out, std::string *error) {
    skipSpace();
    if (value(out, 0)) {
      skipSpace();
      if (p_ == end_) return true;
      failAt(p_);
    }
    *error = message();
    return false;
  }

 private:
  enum class Failure { none, syntax, nul, depth, utf8 };

  bool fail(Failure why) {
    if (!failed_) failed_ = true, why_ = why;
    return false;
  }
  // A NUL anywhere outside a \u escape says more about the body than the
  // syntax error it also makes.
  bool failAt(const char *at) { return fail(at < end_ && *at == '\0' ? Failure::nul : Failure::syntax); }

  std::string message() const {
    switch (why_) {
      case Failure::nul: return std::string(unreadable) + " (NUL byte)";
      case Failure::depth: return "Nesting deeper than " + std::to_string(jsonMaxDepth) + " levels";
      case Failure::utf8: return std::string(unreadable) + " (invalid UTF-8)";
      default: return unreadable;
    }
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
  }

  bool value(JsonValue *out, int depth) {
    if (p_ == end_) return fail(Failure::syntax);
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': return string(&out->makeString());
      case 't': return literal("true", 4) && (out->emplace<bool>(true), true);
      case 'f': return literal("false", 5) && (out->emplace<bool>(false), true);
      case 'n': return literal("null", 4) && (out->emplace<std::monostate>(), true);
      default: return number(out);
    }
  }

  bool literal(const char *word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) return failAt(p_);
    p_ += n;
    return true;
  }

  // Members are read straight into the object's own vector, reserved to the
  // size of the last object read at the same depth: sibling objects in an
  // array tend to have the same keys, so most objects cost one allocation
  // and no member is moved.
  bool object(JsonValue *out, int depth) {
    if (depth > jsonMaxDepth) return fail(Failure::depth);
    p_++;
    skipSpace();
    std::vector<JsonObject::Entry> entries;
    if (p_ < end_ && *p_ == '}') {
      p_++;
      out->emplace<JsonObject>();
      return true;
    }
    size_t slot = static_cast<size_t>(depth) < std::size(sizeHints_) ? static_cast<size_t>(depth) : 0;
    entries.reserve(sizeHints_[slot] ? sizeHints_[slot] : 4);
    for (;;) {
      if (p_ == end_ || *p_ != '"') return failAt(p_);
      JsonObject::Entry &e = entries.emplace_back();
      if (!string(&e.first)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return failAt(p_);
      p_++;
      skipSpace();
      if (!value(&e.second, depth)) return false;
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        p_++;
        skipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == '}') break;
      return failAt(p_);
    }
    p_++;
    sizeHints_[slot] = static_cast<uint8_t>(std::min<size_t>(entries.size(), 64));
    // A small object read after a large sibling gives its spare room back,
    // as trees may be kept.
    if (entries.capacity() > entries.size() + 8) entries.shrink_to_fit();
    bool maybeRepeated = mayRepeat(entries);
    JsonObject o(std::move(entries));
    // A key given twice keeps its last value, as the platform readers do.
    if (maybeRepeated) o.dropRepeatedKeys();
    out->emplace<JsonObject>(std::move(o));
    return true;
  }

  // Whether two keys might be the same: keys of up to 16 bytes are told
  // apart exactly by their length and first and last eight bytes. The tags
  // go through a small open hash table, as objects of twenty keys or more
  // would cost hundreds of comparisons pair by pair.
  struct Tag {
    size_t size;
    uint64_t head, tail;
    bool operator==(const Tag &) const = default;
  };

  // Whole-width loads only: bytes copied one by one into the tag would be
  // read back before they reach the cache and stall every comparison.
  // Overlapping loads cover every byte of keys up to 16 bytes long.
  static Tag tagOf(const std::string &key) {
    const char *d = key.data();
    size_t n = key.size();
    Tag t{n, 0, 0};
    if (n >= 8) {
      memcpy(&t.head, d, 8);
      memcpy(&t.tail, d + n - 8, 8);
    } else if (n >= 4) {
      uint32_t first, last;
      memcpy(&first, d, 4);
      memcpy(&last, d + n - 4, 4);
      t.head = first | uint64_t{last} << 32;
    } else if (n > 0) {
      t.head = static_cast<unsigned char>(d[0]) | static_cast<unsigned char>(d[n / 2]) << 8 |
               static_cast<unsigned char>(d[n - 1]) << 16;
    }
    return t;
  }

  static bool mayRepeat(const std::vector<JsonObject::Entry> &entries) {
    size_t n = entries.size();
    if (n < 2) return false;
    if (n > 32) return true;
    Tag tags[32];
    uint8_t table[64];
    memset(table, 0xFF, sizeof table);
    for (size_t i = 0; i < n; i++) {
      Tag t = tagOf(entries[i].first);
      uint64_t mix = (t.head ^ t.size) * 0x9E3779B97F4A7C15u ^ t.tail * 0xC2B2AE3D27D4EB4Fu;
      size_t h = static_cast<size_t>(mix >> 58);
      for (; table[h] != 0xFF; h = (h + 1) & 63)
        if (tags[table[h]] == t) return true;
      table[h] = static_cast<uint8_t>(i);
      tags[i] = t;
    }
    return false;
  }

  bool array(JsonValue *out, int depth) {
    if (depth > jsonMaxDepth) return fail(Failure::depth);
    p_++;
    size_t base = elements_.size();
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      p_++;
      out->emplace<JsonArray>();
      return true;
    }
    for (;;) {
      if (p_ < end_ && (*p_ == '{' || *p_ == '[')) {
        JsonValue v;
        if (!value(&v, depth)) return false;
        elements_.push_back(std::move(v));
      } else {
        elements_.emplace_back();
        if (!value(&elements_.back(), depth)) return false;
      }
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        p_++;
        skipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == ']') break;
      return failAt(p_);
    }
    p_++;
    JsonArray a(std::make_move_iterator(elements_.begin() + static_cast<ptrdiff_t>(base)),
                std::make_move_iterator(elements_.end()));
    elements_.resize(base);
    out->emplace<JsonArray>(std::move(a));
    return true;
  }

  // The first byte from p on that ends a plain run of a string: the quote,
  // the backslash, a control byte or the first byte of a multi-byte sequence.
  static const char *plainRunEnd(const char *p, const char *end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      // Signed compare: bytes of 0x80 and above read as negative, below the space.
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_cmplt_epi8(v, space));
      if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    while (p < end) {
      auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
      p++;
    }
    return p;
  }

  bool string(std::string *out) {
    const char *start = ++p_;
    const char *stop = plainRunEnd(p_, end_);
    // The string is fresh: appending skips assign's overlap checks.
    out->append(start, static_cast<size_t>(stop - start));
    p_ = stop;
    if (stop < end_ && *stop == '"') {
      p_++;
      return true;
    }
    for (;;) {
      if (p_ == end_) return fail(Failure::syntax);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        p_++;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        if (!sequence(out)) return false;
      } else if (c < 0x20) {
        return failAt(p_);
      }
      const char *run = p_;
      p_ = plainRunEnd(p_, end_);
      out->append(run, static_cast<size_t>(p_ - run));
    }
  }

  // One well-formed UTF-8 sequence: no overlong form, surrogate or value past U+10FFFF.
  bool sequence(std::string *out) {
    auto c = static_cast<unsigned char>(*p_);
    int extra;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    else return fail(Failure::utf8);
    if (end_ - p_ <= extra) return fail(Failure::utf8);
    for (int i = 1; i <= extra; i++) {
      auto b = static_cast<unsigned char>(p_[i]);
      if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return fail(Failure::utf8);
    }
    out->append(p_, static_cast<size_t>(extra + 1));
    p_ += extra + 1;
    return true;
  }

  bool hex4(uint32_t *out) {
    if (end_ - p_ < 4) return fail(Failure::syntax);
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      char c = p_[i];
      int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (h < 0) return failAt(p_ + i);
      v = v << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    *out = v;
    return true;
  }

  bool escape(std::string *out) {
    p_++;
    if (p_ == end_) return fail(Failure::syntax);
    char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': out->push_back(c); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default: return failAt(p_ - 1);
    }
    uint32_t cp;
    if (!hex4(&cp)) return false;
    // A surrogate stands only as the first of a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Failure::syntax);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t second;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail(Failure::syntax);
      p_ += 2;
      if (!hex4(&second)) return false;
      if (second < 0xDC00 || second > 0xDFFF) return fail(Failure::syntax);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
    }
    char u[4];
    size_t n;
    if (cp < 0x80) u[0] = static_cast<char>(cp), n = 1;
    else if (cp < 0x800) u[0] = static_cast<char>(0xC0 | cp >> 6), u[1] = static_cast<char>(0x80 | (cp & 0x3F)), n = 2;
    else if (cp < 0x10000)
      u[0] = static_cast<char>(0xE0 | cp >> 12), u[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
      u[2] = static_cast<char>(0x80 | (cp & 0x3F)), n = 3;
    else
      u[0] = static_cast<char>(0xF0 | cp >> 18), u[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
      u[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F)), u[3] = static_cast<char>(0x80 | (cp & 0x3F)), n = 4;
    out->append(u, n);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A whole number that fits 64 signed bits is an integer, a larger one
  // up to 2^64-1 an unsigned integer (ids are sent so); every other number
  // is the nearest double.
  bool number(JsonValue *out) {
    const char *start = p_;
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) p_++;
    if (p_ == end_ || !digit(*p_)) return failAt(p_);
    uint64_t magnitude = 0;
    bool fits = true;
    if (*p_ == '0') {
      p_++;
    } else {
      for (; p_ < end_ && digit(*p_); p_++)
        if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<unsigned>(*p_ - '0'), &magnitude))
          fits = false;
    }
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      if (++p_ == end_ || !digit(*p_)) return failAt(p_);
      while (p_ < end_ && digit(*p_)) p_++;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      if (++p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ == end_ || !digit(*p_)) return failAt(p_);
      while (p_ < end_ && digit(*p_)) p_++;
    }
    if (whole && fits && !negative && magnitude > uint64_t{INT64_MAX}) {
      out->emplace<uint64_t>(magnitude);
      return true;
    }
    if (whole && fits && magnitude <= (negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX})) {
      out->emplace<int64_t>(static_cast<int64_t>(negative ? 0 - magnitude : magnitude));
      return true;
    }
    double d = 0;
    std::from_chars_result r = std::from_chars(start, p_, d);
    if (r.ptr != p_) return fail(Failure::syntax);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small for a double reads as zero; too large has no value to read.
      const char *e = std::find_if(start, p_, [](char c) { return c == 'e' || c == 'E'; });
      if (e == p_ || e[1] != '-') return fail(Failure::syntax);
      d = negative ? -0.0 : 0.0;
    }
    out->emplace<double>(d);
    return true;
  }

  const char *p_;
  const char *end_;
  bool failed_ = false;
  Failure why_ = Failure::none;
  std::vector<JsonValue> elements_;
  uint8_t sizeHints_[16] = {};
};

}  // namespace

bool parseJson(std::string_view data, bool allowFragments, JsonValue *out, std::string *error) {
  TextReader reader(data);
  JsonValue value;
  if (!reader.read(&value, error)) return false;
  if (!allowFragments && !value.object() && !value.array()) {
    *error = "JSON text did not start with array or object and option to allow fragments not set.";
    return false;
  }
  *out = std::move(value);
  return true;
}
