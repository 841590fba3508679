/*
 * Builds a JSON document as a tree of nodes in an arena and writes it out as text. The object and
 * array writers are light handles, a state pointer and a node pointer, while the builder owns the
 * state with the tree and the first failure. A setter finds or appends a node, then fills it; when
 * something goes wrong the reason is recorded and the chain carries on, so callers need no checks
 * between calls. The failure surfaces when the document is written, and no text is produced then.
 */
#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/qzc/os/block_cache.h"
#include "phone/hollin/desktop/app/ecapi/Utf8.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

// Held on the heap and handed over by pointer when a builder moves: the nodes refer to the tree by
// address, so the tree must stay where it was made.
struct JsonBuilderState {
  arbitree tree;
  // The first value the document could not hold; empty while it holds all.
  std::string failure;
};

namespace {

const char *const nestingFailure = "Nesting deeper than 512 levels";
static_assert(JSON_MAX_DEPTH == 512);

// A request is a few hundred bytes: one small block holds its tree.
constexpr size_t firstBlockSize = 2048;

bool failed(JsonBuilderState *state, const char *why) {
  // The first reason stays; returning false lets a caller record and fail in one statement.
  if (state->failure.empty()) state->failure = why;
  return false;
}

bool checked(JsonBuilderState *state, error_code e) { return e == ERROR_SUCCESS || failed(state, "Out of memory"); }

// Copies the bytes into the tree; a text holding a NUL records its length,
// so that the writer writes it whole (as \u0000).
bool copyText(JsonBuilderState *state, arbitree_ref *ref, std::string_view text, bool key) {
  if (!isValidUtf8(text)) return failed(state, key ? "Invalid UTF-8 in a key" : "Invalid UTF-8 in a string value");
  auto *copy = static_cast<char *>(arbitree_alloc(&state->tree, text.size() + 1));
  if (!copy) return failed(state, "Out of memory");
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *ref = arbitree_ref{1, 0, 0, 0, arbitree_offset(&state->tree, copy)};
  // The search covers the text only, not the closing NUL added above. For the three bytes a, NUL,
  // b it finds the middle one and records length 3; a text without a NUL is left to its
  // terminator.
  if (std::memchr(copy, '\0', text.size())) {
    if (text.size() > UINT32_MAX) return failed(state, "Text too long");
    ref->holds_nul = 1;
    ref->length = static_cast<uint32_t>(text.size());
  }
  return true;
}

bool makeText(JsonBuilderState *state, arbitree_node *node, std::string_view text) {
  node->type = ARBITREE_STRING;
  return copyText(state, &node->value.string, text, false);
}

bool makeFloating(JsonBuilderState *state, arbitree_node *node, double value) {
  if (!std::isfinite(value))
    return failed(state, std::isnan(value) ? "Invalid number value (NaN) in JSON write"
                                           : "Invalid number value (infinite) in JSON write");
  return checked(state, arbitree_make_floating(node, value));
}

bool isContainer(const arbitree_node *n) { return n->type == ARBITREE_OBJECT || n->type == ARBITREE_ARRAY; }

// One value without what lies under it: containers are made empty.
bool copyOne(JsonBuilderState *state, arbitree_node *to, const arbitree_node *from) {
  size_t length;
  switch (from->type) {
    case ARBITREE_OBJECT:
    case ARBITREE_ARRAY:
      to->type = from->type;
      to->first = to->last = ARBITREE_NONE;
      return true;
    case ARBITREE_STRING: {
      // Goes through the checked copy, so the bytes land in the target's own arena and do not
      // depend on the document they came from.
      const char *text = arbitree_get_string_bytes(from, &length);
      return makeText(state, to, std::string_view(text ? text : "", length));
    }
    case ARBITREE_JSON_TEXT: {
      const char *text = arbitree_get_json_text(from, &length);
      return checked(state, arbitree_make_json_text(to, text, length));
    }
    case ARBITREE_BOOLEAN:
    case ARBITREE_INTEGER:
    case ARBITREE_UNSIGNED:
    case ARBITREE_FLOATING:
      to->type = from->type;
      to->value = from->value;
      return true;
    default: to->type = ARBITREE_NULL; return true;
  }
}

// Appends a child to a container, its tag copied when the container is an object.
arbitree_node *appendChild(JsonBuilderState *state, arbitree_node *container, std::string_view key) {
  arbitree_node *n = nullptr;
  if (container->type == ARBITREE_ARRAY) {
    if (!checked(state, arbitree_add_to_array(container, &n))) return nullptr;
    return n;
  }
  // Added nameless, then named: the tag's copy is checked like a value.
  if (!checked(state, arbitree_add_to_object_tag_length(container, &n, "", 0))) return nullptr;
  // A failed name leaves a nameless node, not a null pointer: the recorded failure already keeps
  // the document from being written, and the caller still has a node to fill.
  if (!copyText(state, &n->tag, key, true)) n->tag = arbitree_ref{};
  return n;
}

// The levels of arrays and objects from the root down to the node, itself
// counted.
int levelsAt(const arbitree_node *n) {
  int levels = 0;
  // The root counts as 1, so an array directly under the root object is at level 2.
  for (; n; n = arbitree_get_parent(n)) levels++;
  return levels;
}

// A container at the given level spoils the document past the nesting the
// core's reader takes.
bool nestable(JsonBuilderState *state, int level) { return level <= JSON_MAX_DEPTH || failed(state, nestingFailure); }

// Copies a read or built value and everything under it onto `to`, without
// recursion: down through first children, along siblings, up through parents.
bool copyTree(JsonBuilderState *state, arbitree_node *to, const arbitree_node *from) {
  if (!copyOne(state, to, from)) return false;
  if (!isContainer(from)) return true;
  // From here on the level is that of the container being filled, and the two change together.
  int level = levelsAt(to);
  if (!nestable(state, level)) return false;
  if (from->first == ARBITREE_NONE) return true;
  const arbitree_node *s = arbitree_at(from->tree, from->first);
  arbitree_node *into = to;
  for (;;) {
    size_t length = 0;
    const char *tag = arbitree_get_tag_bytes(s, &length);
    arbitree_node *d = appendChild(state, into, std::string_view(tag ? tag : "", length));
    if (!d || !copyOne(state, d, s)) return false;
    // The child lies one level below its container: inside a container at level 512 a number still
    // fits, but an array would be at 513.
    if (isContainer(s) && !nestable(state, level + 1)) return false;
    if (isContainer(s) && s->first != ARBITREE_NONE) {
      into = d;
      level++;
      s = arbitree_at(s->tree, s->first);
      continue;
    }
    for (;;) {
      if (s->next != ARBITREE_NONE) {
        s = arbitree_at(s->tree, s->next);
        break;
      }
      // No sibling is left, so climb. Reaching the starting node ends the copy before its own
      // siblings are looked at, since those are not part of the value. For {"a":[1],"b":2}, after
      // the 1 the source climbs to a and the target to the new object, then b follows as a's
      // sibling and the next climb ends the copy.
      s = arbitree_get_parent(s);
      if (s == from) return true;
      into = arbitree_get_parent(into);
      level--;
    }
  }
}

// A node that holds nothing (a failure already recorded stands for it).
arbitree_node *spare(JsonBuilderState *state) {
  // Shared by all builders of a thread and wiped on each call, so what is written here is simply
  // lost. It points at the state's tree, so that code filling it finds an arena as it would from a
  // real node.
  static thread_local arbitree_node sink;
  sink = arbitree_node{};
  sink.tree = &state->tree;
  sink.parent = sink.next = sink.first = sink.last = ARBITREE_NONE;
  return &sink;
}

bool sameTag(const arbitree_node *n, std::string_view key) {
  size_t length;
  const char *tag = arbitree_get_tag_bytes(n, &length);
  // Comparing lengths first keeps a name with a NUL inside apart from a shorter one, and an empty
  // name never reaches memcmp.
  return length == key.size() && (length == 0 || std::memcmp(tag, key.data(), length) == 0);
}

}  // namespace

// Walks the members in order, so the cost grows with their number. A known key's node is reused in
// place, which keeps the key's position: after n is set to 1 and later to "two", it still comes
// before the keys that followed it.
arbitree_node *JsonObjectWriter::member(std::string_view key) {
  for (arbitree_node *n = arbitree_at(node_->tree, node_->first); n; n = arbitree_at(n->tree, n->next))
    if (sameTag(n, key)) {
      // What it held stays unreachable in the arena until the document goes.
      n->type = ARBITREE_NULL;
      // Cuts the old children off, so that they are not seen under the new value.
      n->first = n->last = ARBITREE_NONE;
      return n;
    }
  arbitree_node *n = appendChild(state_, node_, key);
  return n ? n : spare(state_);
}

arbitree_node *JsonArrayWriter::element() {
  arbitree_node *n = appendChild(state_, node_, {});
  return n ? n : spare(state_);
}

JsonObjectWriter &JsonObjectWriter::set(std::string_view key, std::nullptr_t) {
  // The node comes back as null already, so there is nothing to fill in.
  member(key);
  return *this;
}
JsonObjectWriter &JsonObjectWriter::set(std::string_view key, bool value) {
  arbitree_make_boolean(member(key), value);
  return *this;
}
JsonObjectWriter &JsonObjectWriter::set(std::string_view key, long long value) {
  arbitree_make_integer(member(key), value);
  return *this;
}
JsonObjectWriter &JsonObjectWriter::set(std::string_view key, unsigned long long value) {
  arbitree_make_unsigned(member(key), value);
  return *this;
}
JsonObjectWriter &JsonObjectWriter::set(std::string_view key, double value) {
  makeFloating(state_, member(key), value);
  return *this;
}
JsonObjectWriter &JsonObjectWriter::set(std::string_view key, std::string_view text) {
  makeText(state_, member(key), text);
  return *this;
}
JsonObjectWriter &JsonObjectWriter::set(std::string_view key, JsonView value) {
  arbitree_node *n = member(key);
  // A view of nothing leaves the member as null.
  if (value) copyTree(state_, n, value.node());
  return *this;
}
JsonObjectWriter &JsonObjectWriter::set(std::string_view key, const JsonBuilder &value) {
  return set(key, value.view());
}
JsonObjectWriter JsonObjectWriter::object(std::string_view key) {
  arbitree_node *n = member(key);
  arbitree_make_object(n);
  // The result is not needed here: the call is made for the failure it records, and the caller
  // gets a writer either way.
  nestable(state_, levelsAt(n));
  return JsonObjectWriter(state_, n);
}
JsonArrayWriter JsonObjectWriter::array(std::string_view key) {
  arbitree_node *n = member(key);
  arbitree_make_array(n);
  nestable(state_, levelsAt(n));
  return JsonArrayWriter(state_, n);
}

JsonArrayWriter &JsonArrayWriter::add(std::nullptr_t) {
  element();
  return *this;
}
JsonArrayWriter &JsonArrayWriter::add(bool value) {
  arbitree_make_boolean(element(), value);
  return *this;
}
JsonArrayWriter &JsonArrayWriter::add(long long value) {
  arbitree_make_integer(element(), value);
  return *this;
}
JsonArrayWriter &JsonArrayWriter::add(unsigned long long value) {
  arbitree_make_unsigned(element(), value);
  return *this;
}
JsonArrayWriter &JsonArrayWriter::add(double value) {
  makeFloating(state_, element(), value);
  return *this;
}
JsonArrayWriter &JsonArrayWriter::add(std::string_view text) {
  makeText(state_, element(), text);
  return *this;
}
JsonArrayWriter &JsonArrayWriter::add(JsonView value) {
  arbitree_node *n = element();
  if (value) copyTree(state_, n, value.node());
  return *this;
}
JsonObjectWriter JsonArrayWriter::addObject() {
  arbitree_node *n = element();
  arbitree_make_object(n);
  nestable(state_, levelsAt(n));
  return JsonObjectWriter(state_, n);
}
JsonArrayWriter JsonArrayWriter::addArray() {
  arbitree_node *n = element();
  arbitree_make_array(n);
  nestable(state_, levelsAt(n));
  return JsonArrayWriter(state_, n);
}

namespace {

// A fresh document whose root has the given type; the root is a spare
// node when the tree could not be had, and the failure says so.
JsonBuilderState *newState(int32_t rootType) {
  auto *state = new JsonBuilderState;
  if (arbitree_init_dynamic(&state->tree, firstBlockSize) != ERROR_SUCCESS) {
    arbitree_destroy(&state->tree);
    failed(state, "Out of memory");
    return state;
  }
  arbitree_get_root(&state->tree)->type = rootType;
  return state;
}

arbitree_node *rootOf(JsonBuilderState *state) {
  arbitree_node *root = arbitree_get_root(&state->tree);
  return root ? root : spare(state);
}

}  // namespace

template <class Root>
void BasicJsonBuilder<Root>::Release::operator()(JsonBuilderState *state) const {
  arbitree_destroy(&state->tree);
  delete state;
}

template <class Root>
BasicJsonBuilder<Root>::BasicJsonBuilder()
    : Root(nullptr, nullptr),
      owned_(newState(std::is_same_v<Root, JsonObjectWriter> ? ARBITREE_OBJECT : ARBITREE_ARRAY)) {
  // The base class is built before the member that owns the state, so it starts with null pointers
  // and gets the real ones here.
  this->state_ = owned_.get();
  this->node_ = rootOf(owned_.get());
}

template <class Root>
BasicJsonBuilder<Root>::BasicJsonBuilder(const BasicJsonBuilder &other) : BasicJsonBuilder() {
  // Copied before the tree, so a failure while copying cannot replace the original reason.
  owned_->failure = other.owned_->failure;
  copyTree(owned_.get(), this->node_, other.node_);
}

template <class Root>
BasicJsonBuilder<Root> &BasicJsonBuilder<Root>::operator=(const BasicJsonBuilder &other) {
  if (this == &other) return *this;
  BasicJsonBuilder copy(other);
  return *this = std::move(copy);
}

template <class Root>
BasicJsonBuilder<Root>::~BasicJsonBuilder() = default;

template <class Root>
bool BasicJsonBuilder<Root>::write(std::string *out, std::string *error) const {
  out->clear();
  if (!owned_->failure.empty()) {
    *error = owned_->failure;
    return false;
  }
  char *text = nullptr;
  size_t length = 0, size = 0;
  if (arbitree_to_json_block(this->node_, &text, &length, &size, JSON_SHORTEST_DOUBLES) != ERROR_SUCCESS) {
    *error = "Out of memory";
    return false;
  }
  out->assign(text, length);
  // The block is returned with its full size, not the text's length, once the text has been copied
  // out.
  block_cache_give(text, size);
  return true;
}

// The template bodies are in this source only and the header declares both instances extern, so
// these lines supply the code other sources link to.
template class BasicJsonBuilder<JsonObjectWriter>;
template class BasicJsonBuilder<JsonArrayWriter>;

namespace {

template <class Builder>
std::optional<std::string> written(const Builder &built) {
  std::string text, error;
  if (built.write(&text, &error)) return text;
  logError("HTTP", "dataToJson", "Couldn't serialise JSON: " + error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> dataToJson(const JsonBuilder &request) { return written(request); }
std::optional<std::string> dataToJson(const JsonListBuilder &list) { return written(list); }
