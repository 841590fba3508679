// The tree record, its arena, and building nodes.
#include "base/json/arbitree.h"

#include <cstdarg>
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/wc/convert_utf.h"

namespace {

// Resolves a stored reference to a pointer. An absolute word is the address itself; otherwise it
// is a distance from the arena base, so base 0x1000 and word 0x40 give 0x1040. The sum is done on
// unsigned integers, so a negative distance also works and a text may lie outside the arena.
const char *ref_text(const arbitree *tree, const arbitree_ref &ref) {
  if (!ref.present) return nullptr;
  if (ref.absolute) return (const char *)(uintptr_t)ref.word;
  if (ref.word == ARBITREE_NONE) return nullptr;
  return (const char *)((uintptr_t)tree->base + (uintptr_t)ref.word);
}

// The reference counts as present even for a null text; ref_text then returns that null through
// its absolute branch.
arbitree_ref absolute_ref(const char *text) { return {1, 1, 0, 0, (int64_t)(uintptr_t)text}; }

// A null text becomes a reference that is not present, so callers can pass the result of a failed
// copy straight in and readers get NULL.
arbitree_ref arena_ref(const arbitree *tree, const char *text) {
  if (!text) return {0, 0, 0, 0, 0};
  return {1, 0, 0, 0, arbitree_offset(tree, text)};
}

// A copy of `length` bytes and a NUL in the arena, or NULL.
char *copy_text(arbitree *tree, const char *bytes, size_t length) {
  // Adding the NUL to SIZE_MAX would wrap to a request for 0 bytes.
  if (length == SIZE_MAX) return nullptr;
  auto *copy = (char *)arbitree_alloc(tree, length + 1);
  if (!copy) return nullptr;
  // With length 0 the source is never touched, so a null pointer is accepted and yields an empty
  // string.
  if (length) memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

// Links are offsets, not pointers, and "no node" is ARBITREE_NONE, which has to be set explicitly
// after the record is cleared.
void clear_node(arbitree *tree, arbitree_node *n) {
  *n = arbitree_node{};
  n->tree = tree;
  n->type = ARBITREE_NULL;
  n->parent = n->next = n->first = n->last = ARBITREE_NONE;
}

// Appends a null child to a container (type checked by the caller).
arbitree_node *append_child(arbitree_node *container) {
  arbitree *tree = container->tree;
  auto *n = (arbitree_node *)arbitree_alloc(tree, sizeof(arbitree_node));
  // Nothing has been linked yet, so a failed allocation leaves the container as it was.
  if (!n) return nullptr;
  // Nodes are carved in order: ask for the memory of later ones early.
  __builtin_prefetch((const char *)n + 8 * sizeof *n, 1);
  clear_node(tree, n);
  n->parent = arbitree_offset(tree, container);
  int64_t at = arbitree_offset(tree, n);
  // Keeping the last child makes appending constant time and preserves insertion order. Adding A
  // sets first and last to A; adding B then sets A's next to B and last to B, with first
  // unchanged.
  if (container->last == ARBITREE_NONE)
    container->first = at;
  else
    arbitree_at(tree, container->last)->next = at;
  container->last = at;
  return n;
}

// The tag is borrowed: only its address is kept, so it must stay valid for as long as the tree is
// read. The out pointer is written on success only.
error_code add_member(arbitree_node *object, arbitree_node **out, const char *tag) {
  if (object->type != ARBITREE_OBJECT) return ERROR_INVALID_ARGUMENT;
  arbitree_node *n = append_child(object);
  if (!n) return ERROR_OUT_OF_MEMORY;
  n->tag = absolute_ref(tag);
  *out = n;
  return ERROR_SUCCESS;
}

// Like add_member, but the tag is copied into the arena and need not outlive the call. The node is
// handed out before the copy is tried, so the caller has it even when the copy runs out of memory.
error_code add_member_copied(arbitree_node *object, arbitree_node **out, const char *tag, size_t length) {
  if (object->type != ARBITREE_OBJECT) return ERROR_INVALID_ARGUMENT;
  arbitree_node *n = append_child(object);
  if (!n) return ERROR_OUT_OF_MEMORY;
  *out = n;
  char *copy = copy_text(object->tree, tag, length);
  if (!copy) return ERROR_OUT_OF_MEMORY;  // stays attached, nameless
  n->tag = arena_ref(object->tree, copy);
  return ERROR_SUCCESS;
}

// Elements get no tag; the cleared reference makes arbitree_get_tag return NULL for them.
error_code add_element(arbitree_node *array, arbitree_node **out) {
  if (array->type != ARBITREE_ARRAY) return ERROR_INVALID_ARGUMENT;
  arbitree_node *n = append_child(array);
  if (!n) return ERROR_OUT_OF_MEMORY;
  *out = n;
  return ERROR_SUCCESS;
}

// Formats into a fixed buffer and then copies the result into the arena. At most 255 bytes
// survive: a result of 300 is stored cut to 255 and reported as ERROR_TRUNCATED, with the node
// still a usable string.
error_code vformat(arbitree_node *node, const char *format, va_list args) {
  char buf[256];
  int n = qz_vsprintf(buf, sizeof buf, format, args);
  // A formatting failure leaves the buffer's contents unknown, so the node gets an empty string
  // instead.
  if (n < 0) buf[0] = '\0';
  error_code e = arbitree_make_string_copied(node, buf);
  if (e != ERROR_SUCCESS) return e;
  return n >= (int)sizeof buf ? ERROR_TRUNCATED : ERROR_SUCCESS;
}

// The same text as the formatted forms ("%ls" through the runtime's printf):
// its stand-ins, and the cut at 255 bytes, which may split a character.
error_code make_wide(arbitree_node *node, const qz_wchar *text) {
  // This is the 256-byte buffer of vformat less its NUL; the two must agree for both paths to cut
  // at the same place.
  constexpr size_t FORMATTED_MAX = 255;
  if (!text) return arbitree_make_string_copied(node, qz_printf_wide_stand_in(text, 0, nullptr));
  // Written and measured in one pass; what is kept is copied from here.
  char first[FORMATTED_MAX];
  size_t count = 0;
  bool beyond = false;
  // The returned total can exceed what was written: first receives no more than 255 bytes, but a
  // longer text is still reported as such.
  size_t bytes = qz_UTF32toUTF8Measured(text, (qz_UTF8 *)first, FORMATTED_MAX, &count, &beyond);
  const char *stand_in = qz_printf_wide_stand_in_measured(bytes, count, beyond, 0);
  if (stand_in) return arbitree_make_string_copied(node, stand_in);
  // A total of 300 keeps 255 and ends in ERROR_TRUNCATED; a total of exactly 255 is kept whole and
  // succeeds.
  size_t kept = bytes < FORMATTED_MAX ? bytes : FORMATTED_MAX;
  node->type = ARBITREE_STRING;
  auto *copy = (char *)arbitree_alloc(node->tree, kept + 1);
  // Stored before the null check on purpose: if the allocation failed, the reference becomes "not
  // present" and the node reads as a string without text, not as stale data.
  node->value.string = arena_ref(node->tree, copy);
  if (!copy) return ERROR_OUT_OF_MEMORY;
  memcpy(copy, first, kept);
  copy[kept] = '\0';
  return bytes > FORMATTED_MAX ? ERROR_TRUNCATED : ERROR_SUCCESS;
}

}  // namespace

// Builds the tree in a fixed arena, either the caller's buffer or, when that is null, one of the
// given size allocated here. The root is the first thing carved out and starts as a null node, to
// be turned into an object or array by the caller.
error_code arbitree_init(arbitree *tree, void *buffer, size_t size) {
  memset(tree, 0, sizeof *tree);
  tree->root = ARBITREE_NONE;
  if (buffer) {
    tree->kind = ARBITREE_ARENA_CALLER;
  } else {
    if (size == 0) return ERROR_INVALID_ARGUMENT;
    buffer = small_alloc(size);
    if (!buffer) return ERROR_OUT_OF_MEMORY;
    // This kind is what makes arbitree_destroy free the base; a buffer from the caller is never
    // freed here.
    tree->kind = ARBITREE_ARENA_OWNED;
  }
  // Must be set before the root's offset is computed, as offsets are measured from it.
  tree->base = (uint8_t *)buffer;
  lin_alloc_init(&tree->allocator.lin, buffer, size);
  auto *root = (arbitree_node *)arbitree_alloc(tree, sizeof(arbitree_node));
  // An allocated buffer stays attached to the tree at this point, so arbitree_destroy is still
  // needed after this failure.
  if (!root) return ERROR_OUT_OF_MEMORY;
  clear_node(tree, root);
  tree->root = arbitree_offset(tree, root);
  return ERROR_SUCCESS;
}

// Same result as arbitree_init, but over an allocator that can grow. Any failure to set it up is
// reported as out of memory.
error_code arbitree_init_dynamic(arbitree *tree, size_t first_block_size) {
  memset(tree, 0, sizeof *tree);
  tree->root = ARBITREE_NONE;
  tree->kind = ARBITREE_ARENA_GROWING;
  // The base is still null here, and arbitree_destroy checks it before freeing a growing arena.
  if (dyn_lin_alloc_init(&tree->allocator.dyn, first_block_size) != ERROR_SUCCESS) return ERROR_OUT_OF_MEMORY;
  // Stored offsets are relative to this address, so it must not change once nodes exist.
  tree->base = (uint8_t *)dyn_lin_alloc_get_base(&tree->allocator.dyn);
  auto *root = (arbitree_node *)arbitree_alloc(tree, sizeof(arbitree_node));
  if (!root) return ERROR_OUT_OF_MEMORY;
  clear_node(tree, root);
  tree->root = arbitree_offset(tree, root);
  return ERROR_SUCCESS;
}

// Releases the arena according to its kind, and with it the nodes and copied texts in it. Borrowed
// tags and strings, and a buffer supplied by the caller, are left to their owners. Node pointers
// into a freed arena are invalid afterwards.
error_code arbitree_destroy(arbitree *tree) {
  if (tree->kind == ARBITREE_ARENA_GROWING && tree->base)
    dyn_lin_alloc_free(&tree->allocator.dyn);
  else if (tree->kind == ARBITREE_ARENA_OWNED)
    small_free(tree->base);
  memset(tree, 0, sizeof *tree);
  tree->root = ARBITREE_NONE;
  return ERROR_SUCCESS;
}

// A destroyed tree has a null base and so returns no root.
arbitree_node *arbitree_get_root(const arbitree *tree) { return tree->base ? arbitree_at(tree, tree->root) : nullptr; }
// The node's own tree turns its links back into pointers. The root's parent and the last child's
// next hold ARBITREE_NONE.
arbitree_node *arbitree_get_parent(const arbitree_node *node) { return arbitree_at(node->tree, node->parent); }
arbitree_node *arbitree_get_next_sibling(const arbitree_node *node) { return arbitree_at(node->tree, node->next); }
arbitree *arbitree_get_tree(const arbitree_node *node) { return node->tree; }

// Takes a text that is already in place and stores only its offset; nothing is copied. A null text
// leaves a string node that reads as NULL.
void arbitree_set_owned_string(arbitree_node *node, const char *text) {
  node->type = ARBITREE_STRING;
  node->value.string = arena_ref(node->tree, text);
}

error_code arbitree_make_null(arbitree_node *node) {
  node->type = ARBITREE_NULL;
  return ERROR_SUCCESS;
}

// Resetting the links also empties a node that was already a container. The former children are
// merely unlinked; their arena space is not given back here.
static error_code make_container(arbitree_node *node, int32_t type) {
  node->type = type;
  node->first = node->last = ARBITREE_NONE;
  return ERROR_SUCCESS;
}

error_code arbitree_make_object(arbitree_node *node) { return make_container(node, ARBITREE_OBJECT); }
error_code arbitree_make_array(arbitree_node *node) { return make_container(node, ARBITREE_ARRAY); }

error_code arbitree_make_boolean(arbitree_node *node, int value) {
  node->type = ARBITREE_BOOLEAN;
  // The boolean fills one byte of the value, so the whole 64 bits are cleared first and no part of
  // an earlier number remains.
  node->value.integer = 0;
  node->value.boolean = (uint8_t)value;
  return ERROR_SUCCESS;
}

error_code arbitree_make_integer(arbitree_node *node, int64_t value) {
  node->type = ARBITREE_INTEGER;
  node->value.integer = value;
  return ERROR_SUCCESS;
}

// Values that fit a signed integer are stored as one, so 5 becomes ARBITREE_INTEGER and only 2^63
// and above become ARBITREE_UNSIGNED. Readers of large numbers therefore have to check the type
// before choosing a getter.
error_code arbitree_make_unsigned(arbitree_node *node, uint64_t value) {
  if (value <= (uint64_t)INT64_MAX) return arbitree_make_integer(node, (int64_t)value);
  node->type = ARBITREE_UNSIGNED;
  node->value.unsigned_integer = value;
  return ERROR_SUCCESS;
}

error_code arbitree_make_floating(arbitree_node *node, double value) {
  node->type = ARBITREE_FLOATING;
  node->value.floating = value;
  return ERROR_SUCCESS;
}

// Borrows the text, which must outlive the tree's use of it. A null text gives a string node whose
// text reads as NULL.
error_code arbitree_make_string(arbitree_node *node, const char *text) {
  node->type = ARBITREE_STRING;
  // A referenced text is stored relative to the arena base, NULL as absolute 0.
  node->value.string = text ? arbitree_ref{1, 0, 0, 0, arbitree_offset(node->tree, text)} : absolute_ref(nullptr);
  return ERROR_SUCCESS;
}

// Unlike arbitree_make_string, a null text becomes an empty string here.
error_code arbitree_make_string_copied(arbitree_node *node, const char *text) {
  return arbitree_make_string_length(node, text, text ? strlen(text) : 0);
}

// The bytes need no terminator. A NUL among them is copied too, but the length is not kept, so a
// reader of the plain string stops there. When memory runs out the node is left as a string
// without text.
error_code arbitree_make_string_length(arbitree_node *node, const char *bytes, size_t length) {
  node->type = ARBITREE_STRING;
  char *copy = copy_text(node->tree, bytes, length);
  node->value.string = arena_ref(node->tree, copy);
  return copy ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
}

error_code arbitree_make_stringf(arbitree_node *node, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  error_code e = vformat(node, format, ap);
  va_end(ap);
  return e;
}

// The length sits in the 8 bytes before the text, so that writing it needs
// no scan.
error_code arbitree_make_json_text_space(arbitree_node *node, size_t length, char **out) {
  // The block takes 8 + length + 1 bytes, and this bound keeps that sum from wrapping.
  if (length > SIZE_MAX - 16) return ERROR_INVALID_ARGUMENT;
  // For a length of 5 this is 14 bytes: 8 for the length, 5 for the text and 1 for the NUL.
  auto *block = (char *)arbitree_alloc(node->tree, sizeof(uint64_t) + length + 1);
  // The node has not been changed yet, so it keeps its former type and value on failure.
  if (!block) return ERROR_OUT_OF_MEMORY;
  uint64_t n = length;
  memcpy(block, &n, sizeof n);
  char *text = block + sizeof n;
  text[length] = '\0';
  node->type = ARBITREE_JSON_TEXT;
  // The reference points at the text, past the length; arbitree_get_json_text steps back 8 bytes
  // to find it. The caller still has to fill the space through out.
  node->value.string = arena_ref(node->tree, text);
  *out = text;
  return ERROR_SUCCESS;
}

error_code arbitree_make_json_text(arbitree_node *node, const char *text, size_t length) {
  char *copy = nullptr;
  error_code e = arbitree_make_json_text_space(node, length, &copy);
  // Skipping the copy for length 0 allows a null text.
  if (e == ERROR_SUCCESS && length) memcpy(copy, text, length);
  return e;
}

error_code arbitree_add_to_object(arbitree_node *object, arbitree_node **out, const char *tag) {
  return add_member(object, out, tag);
}

// A null tag is stored as an empty copied tag, whereas arbitree_add_to_object would leave it
// reading as NULL.
error_code arbitree_add_to_object_tag_copied(arbitree_node *object, arbitree_node **out, const char *tag) {
  return add_member_copied(object, out, tag, tag ? strlen(tag) : 0);
}

// For tags that are part of a larger text: the source needs no terminator, as the copy gets its
// own.
error_code arbitree_add_to_object_tag_length(arbitree_node *object, arbitree_node **out, const char *tag,
                                             size_t length) {
  return add_member_copied(object, out, tag, length);
}

// Forms a whole function body: it expects parameters named object and tag, declares n for use in
// make_call, and returns. If make_call fails, the member stays attached to the object.
#define ADD_MEMBER(make_call)                       \
  arbitree_node *n;                                 \
  error_code e = add_member(object, &n, tag);       \
  if (e != ERROR_SUCCESS) return e;                 \
  return make_call;

// A new member is already a null node, so there is nothing left to make.
error_code arbitree_add_null_to_object(arbitree_node *object, const char *tag) { ADD_MEMBER(ERROR_SUCCESS) }
error_code arbitree_add_boolean_to_object(arbitree_node *object, const char *tag, int value) {
  ADD_MEMBER(arbitree_make_boolean(n, value))
}
error_code arbitree_add_integer_to_object(arbitree_node *object, const char *tag, int64_t value) {
  ADD_MEMBER(arbitree_make_integer(n, value))
}
error_code arbitree_add_floating_to_object(arbitree_node *object, const char *tag, double value) {
  ADD_MEMBER(arbitree_make_floating(n, value))
}
// Neither tag nor text is copied; both must stay valid while the tree is in use.
error_code arbitree_add_string_to_object(arbitree_node *object, const char *tag, const char *text) {
  ADD_MEMBER(arbitree_make_string(n, text))
}
// Only the text is copied. The tag is still borrowed, as in the other calls built on ADD_MEMBER.
error_code arbitree_add_string_to_object_copied(arbitree_node *object, const char *tag, const char *text) {
  ADD_MEMBER(arbitree_make_string_copied(n, text))
}
error_code arbitree_add_string_to_object_length(arbitree_node *object, const char *tag, const char *bytes,
                                                size_t length) {
  ADD_MEMBER(arbitree_make_string_length(n, bytes, length))
}
// The wide text is converted to UTF-8 and cut at 255 bytes; ERROR_TRUNCATED still leaves the
// member in place with the shortened text.
error_code arbitree_add_string_to_objectw(arbitree_node *object, const char *tag, const qz_wchar *text) {
  ADD_MEMBER(make_wide(n, text))
}
// Written out instead of using ADD_MEMBER because va_end has to run between making the value and
// returning.
error_code arbitree_add_string_to_objectf(arbitree_node *object, const char *tag, const char *format, ...) {
  arbitree_node *n;
  error_code e = add_member(object, &n, tag);
  if (e != ERROR_SUCCESS) return e;
  va_list ap;
  va_start(ap, format);
  e = vformat(n, format, ap);
  va_end(ap);
  return e;
}
error_code arbitree_add_object_to_object(arbitree_node *object, arbitree_node **out, const char *tag) {
  error_code e = add_member(object, out, tag);
  // On failure out may not have been set, so it is only followed after add_member succeeded.
  return e != ERROR_SUCCESS ? e : arbitree_make_object(*out);
}
error_code arbitree_add_array_to_object(arbitree_node *object, arbitree_node **out, const char *tag) {
  error_code e = add_member(object, out, tag);
  return e != ERROR_SUCCESS ? e : arbitree_make_array(*out);
}

// Adds a scalar or string whose type is known only at run time. The value travels as 64 raw bits
// read according to type, and the flags choose separately whether tag and string are copied or
// borrowed.
error_code arbitree_add_value_to_object(arbitree_node *object, const char *tag, int32_t type, uint64_t value,
                                        uint32_t flags) {
  arbitree_node *n;
  error_code e = (flags & ARBITREE_COPY_TAG) ? add_member_copied(object, &n, tag, tag ? strlen(tag) : 0)
                                             : add_member(object, &n, tag);
  if (e != ERROR_SUCCESS) return e;
  switch (type) {
    case ARBITREE_NULL: return ERROR_SUCCESS;
    // Only the lowest bit counts, so 3 is true and 2 is false.
    case ARBITREE_BOOLEAN: return arbitree_make_boolean(n, (int)(value & 1));
    case ARBITREE_INTEGER: return arbitree_make_integer(n, (int64_t)value);
    case ARBITREE_STRING: {
      // For strings the 64 bits are the address of the text.
      const char *text = (const char *)(uintptr_t)value;
      return (flags & ARBITREE_COPY_STRING) ? arbitree_make_string_copied(n, text) : arbitree_make_string(n, text);
    }
    // The member is attached by now, so a type not handled here, floating included, returns an
    // error but leaves a null member under the tag.
    default: return ERROR_INVALID_ARGUMENT;
  }
}

// The array counterpart of ADD_MEMBER; it expects a parameter named array, and a failed make_call
// likewise leaves the element in place.
#define ADD_ELEMENT(make_call)                \
  arbitree_node *n;                           \
  error_code e = add_element(array, &n);      \
  if (e != ERROR_SUCCESS) return e;           \
  return make_call;

error_code arbitree_add_to_array(arbitree_node *array, arbitree_node **out) { return add_element(array, out); }
error_code arbitree_add_null_to_array(arbitree_node *array) { ADD_ELEMENT(ERROR_SUCCESS) }
error_code arbitree_add_boolean_to_array(arbitree_node *array, int value) { ADD_ELEMENT(arbitree_make_boolean(n, value)) }
error_code arbitree_add_integer_to_array(arbitree_node *array, int64_t value) {
  ADD_ELEMENT(arbitree_make_integer(n, value))
}
error_code arbitree_add_floating_to_array(arbitree_node *array, double value) {
  ADD_ELEMENT(arbitree_make_floating(n, value))
}
// The text is borrowed, not copied, and has to outlive its use through the tree.
error_code arbitree_add_string_to_array(arbitree_node *array, const char *text) {
  ADD_ELEMENT(arbitree_make_string(n, text))
}
error_code arbitree_add_string_to_array_copied(arbitree_node *array, const char *text) {
  ADD_ELEMENT(arbitree_make_string_copied(n, text))
}
error_code arbitree_add_string_to_array_length(arbitree_node *array, const char *bytes, size_t length) {
  ADD_ELEMENT(arbitree_make_string_length(n, bytes, length))
}
error_code arbitree_add_string_to_arrayw(arbitree_node *array, const qz_wchar *text) { ADD_ELEMENT(make_wide(n, text)) }
// Spelled out for the same va_end reason as the object form, and subject to the same cut at 255
// bytes.
error_code arbitree_add_string_to_arrayf(arbitree_node *array, const char *format, ...) {
  arbitree_node *n;
  error_code e = add_element(array, &n);
  if (e != ERROR_SUCCESS) return e;
  va_list ap;
  va_start(ap, format);
  e = vformat(n, format, ap);
  va_end(ap);
  return e;
}
error_code arbitree_add_object_to_array(arbitree_node *array, arbitree_node **out) {
  // The element is appended as null first and becomes a container only after that has succeeded.
  error_code e = add_element(array, out);
  return e != ERROR_SUCCESS ? e : arbitree_make_object(*out);
}
error_code arbitree_add_array_to_array(arbitree_node *array, arbitree_node **out) {
  error_code e = add_element(array, out);
  return e != ERROR_SUCCESS ? e : arbitree_make_array(*out);
}

int32_t arbitree_get_type(const arbitree_node *node) { return node->type; }
// This and the three numeric getters below read the value without looking at the type, so callers
// must check arbitree_get_type first.
bool arbitree_get_boolean(const arbitree_node *node) { return node->value.boolean != 0; }
int64_t arbitree_get_integer(const arbitree_node *node) { return node->value.integer; }
double arbitree_get_floating(const arbitree_node *node) { return node->value.floating; }
uint64_t arbitree_get_unsigned(const arbitree_node *node) { return node->value.unsigned_integer; }
// Only string nodes carry a text; other types would read their number's bits as a pointer.
const char *arbitree_get_string(const arbitree_node *node) {
  return node->type == ARBITREE_STRING ? ref_text(node->tree, node->value.string) : nullptr;
}
const char *arbitree_get_json_text(const arbitree_node *node, size_t *length) {
  // The length is left unwritten in this case, so callers must test the result before using it.
  if (node->type != ARBITREE_JSON_TEXT) return nullptr;
  const char *text = ref_text(node->tree, node->value.string);
  uint64_t n;
  // Reads the length stored just before the text by arbitree_make_json_text_space. Going through
  // memcpy makes no demand on alignment.
  memcpy(&n, text - sizeof n, sizeof n);
  *length = (size_t)n;
  return text;
}
// NULL for the root, for array elements and for members whose tag copy failed.
const char *arbitree_get_tag(const arbitree_node *node) { return ref_text(node->tree, node->tag); }

