// Any bytes as a JSON text. Beyond not crashing: a rejection is a documented
// code with one clean log line; a smaller arena changes nothing but adding
// out-of-memory; what was read is written back, and the text reads again to
// an equal tree. Floating numbers are written with six digits, so the first
// pass may change them; from then on nothing changes.
#include "base/json/json.h"
#include "fuzz/fuzz_support.h"

namespace {

// Every writer over the exact length and one byte short of it.
std::string write(const arbitree_node *node, int options) {
  size_t length = 0;
  FUZZ_CHECK(arbitree_get_json_length(node, &length, options) == ERROR_SUCCESS, "options %d", options);
  FUZZ_CHECK(length >= 2, "length %zu", length);
  std::string text(length, '\x7f');
  FUZZ_CHECK(arbitree_to_json_opts(node, text.data(), length, options) == ERROR_SUCCESS, "options %d", options);
  FUZZ_CHECK(strlen(text.c_str()) == length - 1, "wrote %zu of %zu", strlen(text.c_str()), length - 1);
  text.resize(length - 1);
  std::string cut(length - 1, '\x7f');
  FUZZ_CHECK(arbitree_to_json_opts(node, cut.data(), length - 1, options) == ERROR_TRUNCATED, "cut not reported");
  FUZZ_CHECK(cut.compare(0, length - 2, text, 0, length - 2) == 0 && cut[length - 2] == '\0', "cut text differs");
  return text;
}

bool has_floating(const arbitree_node *top) {
  const arbitree *tree = top->tree;
  const arbitree_node *n = top;
  for (;;) {
    if (n->type == ARBITREE_FLOATING) return true;
    if ((n->type == ARBITREE_OBJECT || n->type == ARBITREE_ARRAY) && n->first != ARBITREE_NONE) {
      n = arbitree_at(tree, n->first);
      continue;
    }
    while (n != top && n->next == ARBITREE_NONE) n = arbitree_at(tree, n->parent);
    if (n == top) return false;
    n = arbitree_at(tree, n->next);
  }
}

// Reads a text the writer produced: that must always succeed.
void read_written(fuzz_tree &t, const std::string &text) {
  FUZZ_CHECK(t.ok, "arena");
  error_code e = arbitree_from_json(&t.tree, text.c_str());
  FUZZ_CHECK(e == ERROR_SUCCESS, "written text rejected (%d, %s): %s", (int)e, fuzz_log::last, text.c_str());
}

error_code read(fuzz_tree &t, const std::string &text) {
  int before = fuzz_log::lines;
  error_code e = arbitree_from_json(&t.tree, text.c_str());
  FUZZ_CHECK(e == ERROR_SUCCESS || e == ERROR_SYNTAX || e == ERROR_TRUNCATED || e == ERROR_OUT_OF_MEMORY,
             "result %d", (int)e);
  int lines = fuzz_log::lines - before;
  FUZZ_CHECK(lines == (e == ERROR_SUCCESS ? 0 : 1), "%d log lines for result %d", lines, (int)e);
  if (e != ERROR_SUCCESS) {
    const char *line = fuzz_log::last;
    FUZZ_CHECK(strncmp(line, "JSON parsing failure at byte ", 29) == 0, "log line: %s", line);
    for (const char *p = line; *p; p++) FUZZ_CHECK(*p >= 0x20 && *p < 0x7f, "raw byte in log line: %s", line);
  }
  return e;
}

// The strict reading of the same bytes, NULs and all: a rejection names a
// byte of the text and logs nothing; an accepted text reads the same once
// written (floating numbers aside, as above), and a well-formed one is
// never refused for want of room.
void read_strict(const uint8_t *data, size_t size) {
  const char *text = (const char *)data;
  fuzz_tree t(fuzz_ample_arena(size));
  FUZZ_CHECK(t.ok, "arena");
  int before = fuzz_log::lines;
  json_failure failure;
  error_code e = arbitree_from_json_length(&t.tree, text, size, JSON_STRICT, &failure);
  FUZZ_CHECK(fuzz_log::lines == before, "strict reading logged");
  if (e != ERROR_SUCCESS) {
    FUZZ_CHECK(e == ERROR_SYNTAX && failure.offset <= size && failure.kind >= JSON_FAILURE_SYNTAX &&
                   failure.kind <= JSON_FAILURE_DEPTH,
               "result %d, kind %d at %zu of %zu", (int)e, (int)failure.kind, failure.offset, size);
    FUZZ_CHECK(failure.kind != JSON_FAILURE_NUL || text[failure.offset] == '\0', "no NUL at %zu", failure.offset);
    return;
  }
  std::string once = write(t.root(), 0);
  fuzz_tree again(fuzz_ample_arena(once.size()));
  FUZZ_CHECK(again.ok, "arena");
  e = arbitree_from_json_length(&again.tree, once.data(), once.size(), JSON_STRICT, &failure);
  FUZZ_CHECK(e == ERROR_SUCCESS, "written text refused at %zu: %s", failure.offset, once.c_str());
  if (!has_floating(t.root())) FUZZ_CHECK(write(again.root(), 0) == once, "text changed: %s", once.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  read_strict(data, size);
  std::string text = fuzz_text(data, size);
  size_t ample = fuzz_ample_arena(text.size());
  fuzz_tree first(ample);
  FUZZ_CHECK(first.ok, "arena");
  error_code e = read(first, text);
  FUZZ_CHECK(e != ERROR_OUT_OF_MEMORY, "ample arena of %zu bytes ran out", ample);

  fuzz_tree small(fuzz_small_arena(data, size, ample));
  if (small.ok) {
    error_code s = read(small, text);
    FUZZ_CHECK(s == e || s == ERROR_OUT_OF_MEMORY, "small arena gave %d, ample %d", (int)s, (int)e);
    size_t length;
    FUZZ_CHECK(arbitree_get_json_length(small.root(), &length, 0) == ERROR_SUCCESS, "tree in a full arena");
  }

  // What a failed reading left is still a tree the writer walks.
  if (e != ERROR_SUCCESS) {
    size_t length;
    FUZZ_CHECK(arbitree_get_json_length(first.root(), &length, 0) == ERROR_SUCCESS, "partial tree");
    return 0;
  }

  const bool exact = !has_floating(first.root());
  std::string compact;
  for (int options : {0, (int)JSON_CHARACTER_ESCAPES}) {
    std::string once = write(first.root(), options);
    fuzz_tree second(fuzz_ample_arena(once.size()));
    read_written(second, once);
    std::string twice = write(second.root(), options);
    fuzz_tree third(fuzz_ample_arena(twice.size()));
    read_written(third, twice);
    FUZZ_CHECK(arbitree_equal(&second.tree, &third.tree), "trees differ: %s | %s", once.c_str(), twice.c_str());
    FUZZ_CHECK(write(third.root(), options) == twice, "text changed: %s", twice.c_str());
    // Character escaping replaces broken UTF-8, so only byte mode keeps the tree.
    if (exact) {
      FUZZ_CHECK(options != 0 || arbitree_equal(&first.tree, &second.tree), "tree changed: %s", once.c_str());
      FUZZ_CHECK(once == twice, "text changed: %s | %s", once.c_str(), twice.c_str());
    }
    if (options == 0) compact = once;
  }

  // Indenting costs the square of the depth: only small documents.
  if (text.size() <= 512) {
    std::string pretty = write(first.root(), JSON_INDENT);
    fuzz_tree from_pretty(fuzz_ample_arena(pretty.size())), from_compact(fuzz_ample_arena(compact.size()));
    read_written(from_pretty, pretty);
    read_written(from_compact, compact);
    FUZZ_CHECK(write(from_pretty.root(), 0) == write(from_compact.root(), 0), "indented text reads differently: %s",
               pretty.c_str());
  }
  return 0;
}
